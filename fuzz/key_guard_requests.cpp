// Reads arbitrary bytes as a request to the key guard, which any local user
// can send: as the frame a connection carries, and as its body. A request
// that reads must write back to exactly the bytes it came from (every field
// is length-prefixed and nothing is left over), its fields
// must be what the operation carries, and a key-info answer built from it
// must read back the same; nothing that does not read may be half accepted.
// A purpose is checked by the rule written here (fuzz/text_rules.hpp); the
// seeds "purpose-*" stand on its bounds, taken at each and refused past it.
// The authority a use or a removal names is checked by the rule written
// here, never by the guard's own predicate.
//
// The same bytes, one name a line, are the entries root's upgrade step finds
// in the shared custody state folder and the guard's users folder, where a
// person's helper makes their folder: the names taken as uids, the words the
// printed command line quotes, and which entries are a person's folder, each
// by the rule written here, and as key names and a uid's key folders: the
// program of the guard's settings a name is kept for, and whether an entry
// is a key folder. The seeds "names-*" stand on the uid's and the key
// folders' bounds, begin with each program's prefix and one byte short of
// it, and hold words a shell takes otherwise.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
#include "platform/linux/internal.hpp"
#include "platform/linux/key_guard_protocol.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
namespace wire = quillmarsh::platform::detail::guard_wire;

void check(bool ok) {
  if (!ok) std::abort();
}


// The same bytes as they arrive on a connection, frame header and all: the
// guard takes a request only when the frame is whole and names its own
// length, and then the body is exactly the bytes after the header.
void framed(std::span<const std::uint8_t> bytes) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const StreamTimeouts timeouts{std::chrono::seconds(2), std::chrono::seconds(2)};
  ByteStream client(fds[0], ByteStream::Kind::socket, timeouts);
  ByteStream guard(fds[1], ByteStream::Kind::socket, timeouts);
  check(client.write_all(bytes).has_value());
  client.close();
  auto body = linux_impl::read_key_guard_request(guard, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!body) return;
  check(bytes.size() >= 4);
  const std::size_t length = static_cast<std::size_t>(bytes[0]) | static_cast<std::size_t>(bytes[1]) << 8 |
                             static_cast<std::size_t>(bytes[2]) << 16 | static_cast<std::size_t>(bytes[3]) << 24;
  check(body->size() == length && length <= bytes.size() - 4 &&
        std::equal(body->begin(), body->end(), bytes.begin() + 4));
}

// A unique bus name as a bus hands them out: ":" and then 1 to 254 letters,
// digits, ".", "_" and "-" (255 bytes in all at most). The seeds
// "authority-*" stand on its bounds, taken at each and refused past it.
bool is_unique_name_text(std::string_view name) {
  if (name.size() < 2 || name.size() > 255 || name.front() != ':') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '-';
  });
}


// A uid's name: 1 to 10 decimal digits, no leading zero but in "0" itself,
// and at most 4294967294 (the value 2^32 - 1 is the kernel's "no uid").
std::optional<std::uint32_t> uid_of_name(std::string_view name) {
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 4294967294ull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// What a POSIX shell reads a word of the command line as: outside quotes
// only characters it takes as themselves, or a backslash and the one it
// escapes; within single quotes anything but a single quote. None where the
// shell would read anything else there (a space, "$", "*", a quote left
// open, a line feed outside quotes).
bool is_plain_word_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._-/@+=:,").find(c) != std::string_view::npos;
}

std::optional<std::string> shell_read(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '\\') {
      if (i + 1 == word.size()) return std::nullopt;
      out += word[i + 1];
      i += 2;
    } else if (word[i] == '\'') {
      const auto end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (is_plain_word_character(word[i])) {
      out += word[i++];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The programs of a guard's settings, as an installation names them: a
// program's keys are those whose name begins with one of its prefixes, the
// first program in the settings' order that has one. The seeds
// "names-programs" begin with each prefix, one byte short of it, and with
// both programs' prefixes.
const platform::KeyGuardSettings& program_settings() {
  static const platform::KeyGuardSettings settings = [] {
    platform::KeyGuardSettings made;
    made.program_keys = {{4001, {"quillmarsh-account-", "qm-vault-"}}, {4002, {"quillmarsh-"}}};
    return made;
  }();
  return settings;
}

std::optional<std::uint32_t> program_kept_for(std::string_view name) {
  for (const auto& [gid, prefixes] : program_settings().program_keys)
    for (const auto& prefix : prefixes)
      if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return gid;
  return std::nullopt;
}

// A key folder of a uid's: "tpm", the user's own, or "tpm-group-" and 1 to
// 10 decimal digits, a group's.
bool key_folder_name_holds(std::string_view name) {
  if (name == "tpm") return true;
  constexpr std::string_view kGroup = "tpm-group-";
  if (name.size() <= kGroup.size() || name.size() > kGroup.size() + 10 || name.substr(0, kGroup.size()) != kGroup)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kGroup.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Two shared state folders laid out once: in the first this process's own
// uid names a folder of its own, the next uid a folder of this process's
// (so of another owner than its name) and the one after a file; in the
// second this process's uid names a link to the first's folder.
struct SharedFolders {
  fuzz::ScratchFolder scratch;
  std::string own = std::to_string(::getuid());
  platform::HeldFolder folders{hold(laid_out(scratch, own))};
  platform::HeldFolder linked{hold(scratch.path("linked"))};

  static std::string laid_out(const fuzz::ScratchFolder& scratch, const std::string& own) {
    std::filesystem::create_directories(scratch.path("folders/" + own));
    std::filesystem::create_directories(scratch.path("folders/" + std::to_string(::getuid() + 1ull)));
    std::ofstream(scratch.path("folders/" + std::to_string(::getuid() + 2ull))) << "not a folder";
    std::filesystem::create_directories(scratch.path("linked"));
    std::filesystem::create_symlink(scratch.path("folders/" + own), scratch.path("linked/" + own));
    return scratch.path("folders");
  }
  static platform::HeldFolder hold(const std::string& path) {
    auto held = platform::hold_folder(path);
    check(held.has_value());
    return std::move(*held);
  }
};

void folder_names(std::span<const std::uint8_t> bytes) {
  static SharedFolders shared;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    names.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::uint32_t> uids;
  for (const auto& name : names)
    if (auto uid = uid_of_name(name)) uids.push_back(*uid);
  check(linux_impl::uid_names(names) == uids);
  for (const auto& name : names) {
    const auto* program = linux_impl::program_of_name(program_settings(), name);
    const auto kept_for = program_kept_for(name);
    check((program == nullptr) == !kept_for);
    if (program != nullptr) check(program->gid == *kept_for);
    check(linux_impl::is_key_folder_name(name) == key_folder_name_holds(name));
    const std::string word = linux_impl::shell_word(name);
    check(shell_read(word) == name);
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), is_plain_word_character);
    check((word == name) == plain);
  }
  // The folders' own names are asked each time: no input can know the uid.
  std::vector<std::string> asked = names;
  for (unsigned long long next : {0ull, 1ull, 2ull}) asked.push_back(std::to_string(::getuid() + next));
  for (const auto& name : asked) {
    struct stat st {};
    const bool person = linux_impl::is_person_folder(shared.folders, name, st);
    check(person == (name == shared.own));
    if (person) check(S_ISDIR(st.st_mode) && st.st_uid == ::getuid());
    check(!linux_impl::is_person_folder(shared.linked, name, st));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (size <= 60000) framed(bytes);
  if (size <= 4096) folder_names(bytes);
  auto request = wire::decode_request(bytes);
  if (request) {
    const SecretBytes again = wire::encode_request(*request);
    check(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
    if (request->op != wire::Op::Create) {
      check(request->algorithm.empty() && !request->export_policy && !request->length && !request->ui_policy);
    }
    if (request->op == wire::Op::Probe || request->op == wire::Op::Open || request->op == wire::Op::Create) {
      check(request->input.empty() && request->purpose.empty());
    }
    // The words a prompt may show: at most 96 bytes from space to tilde, so
    // no line feed, tab or escape lays out the approval prompt.
    check(fuzz::is_printable_ascii(request->purpose, 96));
    if (request->op == wire::Op::Delete) check(request->input.empty());
    // The authority a use names: none, or a unique bus name (never the
    // well-known name, nor anything a bus would not give).
    check(request->authority.empty() || is_unique_name_text(request->authority));
    if (request->op == wire::Op::Probe || request->op == wire::Op::Open || request->op == wire::Op::Create)
      check(request->authority.empty());
    // A key a program's prefix names is that program's, whoever asks.
    const std::string_view asked = request->name;
    const auto* owner = linux_impl::program_of_name(program_settings(), asked);
    check((owner == nullptr) == !program_kept_for(asked));
    wire::KeyInfo info{request->algorithm, request->export_policy.value_or(0), request->length.value_or(0),
                       request->ui_policy, std::vector<std::uint8_t>(request->name.begin(), request->name.end())};
    const SecretBytes answer = wire::encode_key_info(info);
    auto read = wire::decode_key_info(answer.span());
    check(read && read->algorithm == info.algorithm && read->export_policy == info.export_policy &&
          read->length_bits == info.length_bits && read->ui_policy == info.ui_policy &&
          read->ecc_public_blob == info.ecc_public_blob);
  }
  // The same bytes as an answer: what reads as a payload is exactly the
  // payload's answer, and a failure is a failure whatever follows it.
  if (auto payload = wire::decode_payload(bytes)) {
    const SecretBytes again = wire::encode_payload(payload->span());
    check(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
  }
  if (size > 0 && bytes[0] != 0) {
    check(!wire::answer_status(bytes) && !wire::decode_payload(bytes) && !wire::decode_key_info(bytes));
  }
  // A busy answer is its status byte alone: nothing after it reads as busy.
  if (wire::is_busy(bytes)) check(size == 1);
  return 0;
}
