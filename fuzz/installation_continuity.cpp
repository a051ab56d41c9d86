// Reads arbitrary bytes as the account service's installation-continuity
// inputs, the files an installer hands it on an upgrade: the installation
// record, the previous identity policy and the replacement policy (the
// three parts of the input, split at NUL bytes), plus the prepared plan the
// first step wrote. A few markers let the input name what it cannot guess:
// "@dir@" the folder of the two executables "old-app" and "new-app",
// "@old-sha256@" and "@new-sha256@" their digests, "@policy-sha256@" the
// digest of the previous policy. Both command lines run on the files as
// the installer starts them. What must hold: a refusal has a message and
// writes nothing; the command line writes exactly what the step returns,
// and refuses with the step's message, followed by the cause the step gave
// where it gave one; the prepare step gives a cause exactly where it
// refuses with the credential-preserving sentence;
// nothing on disk changes; and a plan prepared from a policy merges into
// that same policy as exactly the plan's identities.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/continuity.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::string_view kOldProgram = "old program";
constexpr std::string_view kNewProgram = "new program";
constexpr auto kMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const fuzz::ScratchFolder& scratch() {
  static const fuzz::ScratchFolder folder;
  return folder;
}

// What a command line wrote to its output, and how it ended.
struct Run {
  Outcome<account_service::ContinuityHandling> outcome;
  std::string written;
};

Run run(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  check(out != nullptr);
  Run r{account_service::run_installation_continuity_mode(args, out), {}};
  std::rewind(out);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) r.written.append(buffer, n);
  std::fclose(out);
  return r;
}

constexpr std::string_view kCredentialPreserving =
    "Credential-preserving upgrade requires the previous verified installation and executable. No account or vault "
    "was changed.";

void check_run(const Run& r, const Outcome<std::string>& step, const std::string& cause = {}) {
  check(r.outcome.has_value() == step.has_value());
  if (!step) {
    const std::string said = cause.empty() ? step.error().message : step.error().message + " " + cause;
    check(!r.outcome.error().message.empty() && r.outcome.error().message == said);
    check(r.written.empty());
    return;
  }
  check(*r.outcome == account_service::ContinuityHandling::handled && r.written == *step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 3> parts;
  for (std::size_t i = 0, start = 0; i < parts.size() && start <= input.size(); ++i) {
    const auto end = input.find('\0', start);
    parts[i] = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? input.size() + 1 : end + 1;
  }

  const auto& folder = scratch();
  folder.clear();
  folder.write("old-app", bytes_of(kOldProgram), kMode);
  folder.write("new-app", bytes_of(kNewProgram), kMode);
  for (auto& part : parts) {
    replace_all(part, "@dir@", folder.root().string());
    replace_all(part, "@old-sha256@", sha_hex(kOldProgram));
    replace_all(part, "@new-sha256@", sha_hex(kNewProgram));
  }
  auto& [record_text, policy, replacement] = parts;
  replace_all(record_text, "@policy-sha256@", sha_hex(policy));
  folder.write("record.json", bytes_of(record_text), kMode);
  folder.write("policy.json", bytes_of(policy), kMode);
  folder.write("replacement.json", bytes_of(replacement), kMode);
  const auto before = folder.snapshot();

  // The record, read as the command line reads it.
  auto record = json::parse(record_text);
  if (!record) record = json::Value();
  std::string cause;
  auto prepared = account_service::prepare_installation_continuity("windows", *record, policy, {}, &cause);
  check(cause.empty() == (prepared || prepared.error().message != kCredentialPreserving));
  if (json::parse(record_text)) {
    check_run(run({"--prepare-installation-continuity", folder.path("record.json"), folder.path("policy.json")}),
              prepared, cause);
  }
  check(folder.snapshot() == before);

  // The record's text is also taken as a plan, so the merge runs on what
  // the input gives as well as on the plan just prepared.
  if (auto plan = json::parse(record_text)) {
    auto merged = account_service::merge_installation_continuity("windows", policy, *plan, replacement);
    check_run(run({"--merge-installation-continuity", folder.path("policy.json"), folder.path("record.json"),
                   folder.path("replacement.json")}),
              merged);
    check(folder.snapshot() == before);
  }
  if (prepared) {
    auto plan = json::parse(*prepared);
    check(plan && plan->is_object() && plan->find("identities") != nullptr);
    auto merged = account_service::merge_installation_continuity("windows", policy, *plan, policy);
    check(merged.has_value());
    auto identities = json::parse(*merged);
    check(identities && *identities == *plan->find("identities"));
  }
  return 0;
}
