// Reads arbitrary bytes as what the custody helper answers the desktop, on
// the helper's real output: the desktop's round trip starts a stand-in
// helper (fuzz/programs/) that reads the request and then writes the input
// (its first byte even: the rest as it stands; odd: the rest as an answer
// body it frames after filling in the request's own policy binding for
// "@binding@" and nonce for "@request-nonce@"). The policy names the
// stand-in with its digest, so the helper file's check runs too. What must
// hold: an answer is taken only as exactly one frame naming the request's
// binding and nonce, with a payload and no error; anything else is refused
// with a sentence. A first byte with its top bit set has the stand-in say
// the rest on its standard error and nothing on its output, as a helper
// that refuses before any frame: the round trip's sentence is then the
// helper's last whole line within its first 16384 bytes that begins
// "Quillmarsh Keystead custody helper failed: " and goes on, what follows
// that beginning (where it is UTF-8; else some UTF-8), or, without such a
// line, "Windows custody frame header is unavailable".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/custody_policy.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "fuzz/custody_vault.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

struct Helper {
  fuzz::ScratchFolder folder;
  std::string path = folder.path("quillmarsh-keystead-custody-helper");
  custody::WindowsCustodyPolicy policy = fuzz::custody_fuzz_policy(folder.path("state"));
  Helper() {
    // The stand-in is built beside the fuzz targets, in fuzz-tools/.
    const std::filesystem::path self(*platform::current_executable_path());
    std::filesystem::copy_file(self.parent_path().parent_path() / "fuzz-tools" / "answering_custody_helper", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto digest = platform::file_sha256(path, std::size_t{1} << 30, platform::Links::refuse);
    check(digest.has_value());
    policy.components = {{"foreground", "/opt/q/quillmarsh-desktop", std::string(64, 'b')},
                         {"custody_helper", path, lower_hex_encode(*digest)}};
  }
};

Helper& helper() {
  static Helper h;
  return h;
}

// What a helper that said `said` on its standard error and nothing else is
// told by, read by the rule above; none where that line is not UTF-8.
std::optional<std::string> told_by(std::string_view said) {
  constexpr std::string_view kLineHead = "Quillmarsh Keystead custody helper failed: ";
  said = said.substr(0, std::min<std::size_t>(said.size(), 16384));
  std::string told = "Windows custody frame header is unavailable";
  for (auto end = said.find('\n'); end != std::string_view::npos; end = said.find('\n')) {
    const std::string_view line = said.substr(0, end);
    said.remove_prefix(end + 1);
    if (line.starts_with(kLineHead) && line.size() > kLineHead.size()) told = line.substr(kLineHead.size());
  }
  if (!fuzz::is_utf8(told)) return std::nullopt;
  return told;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  Helper& h = helper();
  h.folder.write("quillmarsh-keystead-custody-helper.answer", std::span(data, size),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto answer = desktop::run_custody_round_trip(h.policy, custody::op::ListKeyDescriptors{}, std::chrono::seconds(5));
  if ((data[0] & 0x80) != 0) {
    check(!answer);
    const auto told = told_by(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    check(told ? answer.error().message == *told : fuzz::is_utf8(answer.error().message));
    return 0;
  }
  if (!answer) {
    check(!answer.error().message.empty());
    return 0;
  }
  // A payload that reads as the key list, or is refused with a sentence.
  auto keys = desktop::read_portable_key_descriptors(*answer);
  if (!keys) check(!keys.error().message.empty());
  return 0;
}
