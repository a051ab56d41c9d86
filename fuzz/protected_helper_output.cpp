// Reads arbitrary bytes as what the protected P-256 helper writes on its
// output, read off a real socket as the desktop and the account service read
// it (on the reader's own thread), then checked as the answer of a Keystead
// host helper on this platform; and as the helper file itself, whose digest
// decides whether it may run. What must hold: an output of 1 to 16384 bytes
// is taken whole, anything else is refused with a sentence; an answer that
// is no response reads as a refusal only with a refusal's state; an answer
// that passes as a key descriptor is "ready", unsigned, names this platform's
// mechanisms and this helper's purpose and scope, and its key parses; a
// helper file passes only under its own digest, as 64 lowercase hex digits
// the target computes (the same digits in capitals are another digest), and
// the helper it is checked as holds the context's rules written here.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/installation/helper_response.hpp"
#include "core/keystead/protected_helper.hpp"
#include "fuzz/protected_helper.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

void output(std::string_view bytes) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const platform::StreamTimeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(5)};
  platform::ByteStream helper_end(fds[0], platform::ByteStream::Kind::socket, timeouts);
  platform::ByteStream reader_end(fds[1], platform::ByteStream::Kind::socket, timeouts);
  auto reader = installation::start_protected_helper_output_reader(std::move(reader_end));
  (void)helper_end.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  helper_end.close();
  auto text = reader.get();
  check(text.has_value() == (!bytes.empty() && bytes.size() <= installation::kHelperOutputMaxBytes));
  if (!text) {
    check(!text.error().message.empty());
    return;
  }
  check(*text == bytes);
}

void answer(std::string_view text) {
  fuzz::check_record_roads(installation::helper_response_desc(), text, installation::read_helper_response);
  auto response = installation::read_helper_response(text);
  if (!response) {
    check(!response.error().sentence().empty());
    return;
  }
  // Only a refusal may leave out the key members, as the desktop reads it.
  if (!installation::is_helper_refusal_state(response->state)) {
    check(response->publicKey && response->custodyMechanism && response->userPresenceMechanism);
  }
  const auto& helper = fuzz::protected_fuzz_helper();
  auto descriptor = keystead::check_protected_helper_descriptor(helper, *response);
  auto policy = keystead::check_protected_helper_policy(helper, *response);
  if (descriptor) {
    check(policy.has_value() && response->state == "ready" && response->signature.empty());
    check(descriptor->publicKey == response->publicKey && response->purpose == helper.purpose &&
          response->keyScope == helper.keyScope);
    check(descriptor->custodyMechanism == "linux_tpm2_p256_non_exportable" &&
          descriptor->userPresenceMechanism == "linux_polkit_pam_one_use");
  } else {
    check(!descriptor.error().message.empty());
  }
  if (policy) check(response->publicKey && keystead::parse_protected_public_key(*response->publicKey).has_value());
}

void helper_file(std::string_view bytes) {
  static fuzz::ScratchFolder folder;
  folder.clear();
  folder.write("helper", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
               std::filesystem::perms::owner_all);
  auto helper = fuzz::protected_fuzz_helper();
  helper.helperPath = folder.path("helper");
  helper.helperSha256 = lower_hex_encode(crypto::sha256(bytes));
  check(keystead::check_protected_presence_helper(helper).has_value());
  const std::string digest = helper.helperSha256;
  std::string capitals = digest;
  for (char& c : capitals)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  for (const std::string& other : {lower_hex_encode(crypto::sha256(std::string(bytes) + ".")), capitals}) {
    helper.helperSha256 = other;
    check(!keystead::check_protected_presence_helper(helper).has_value());
  }
  helper.helperSha256 = digest;
  // The context the checks ran in: a known platform and purpose, the
  // helper's digest and key scope as 64 lowercase hex digits, an absolute
  // helper path; and the reader agrees.
  const bool context = (helper.platform == "windows" || helper.platform == "macos" || helper.platform == "linux") &&
                       (helper.purpose == "keystead_host" || helper.purpose == "account_service_presence") &&
                       fuzz::is_hex64(helper.helperSha256) && fuzz::is_hex64(helper.keyScope) &&
                       fuzz::is_absolute_path_text(helper.helperPath);
  check(context && keystead::check_protected_presence_helper_context(helper).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2 * installation::kHelperOutputMaxBytes) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  output(bytes);
  answer(bytes);
  helper_file(bytes);
  return 0;
}
