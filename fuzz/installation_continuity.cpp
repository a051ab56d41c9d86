// Reads arbitrary bytes as the account service's installation-continuity
// inputs, the files an installer hands it on an upgrade: the installation
// record, the previous identity policy, the replacement policy and the
// application ids the installer names (the four parts of the input, split at
// NUL bytes; the ids one a line), plus the prepared plan the first step
// wrote. A few markers let the input name what it cannot guess: "@dir@" the
// folder of the two executables "old-app" and "new-app", "@old-sha256@" and
// "@new-sha256@" their digests ("@OLD-SHA256@" in capitals), "@policy-sha256@"
// the digest of the previous policy ("@POLICY-SHA256@" in capitals), and
// "@instance@" as an anchor's app instance id the id that anchor derives (the
// policy is then written anew, compact). Both command lines run
// on the files as the installer starts them. What must hold: a refusal has a
// message and writes nothing; the command line writes exactly what the step
// returns, and refuses with the step's message, followed by the cause the
// step gave where it gave one; the prepare step gives a cause exactly where
// it refuses with the credential-preserving sentence; nothing on disk
// changes; and a plan prepared from a policy merges
// into that same policy as exactly the plan's identities.
//
// A plan is prepared exactly when the inputs hold the preparation's rules,
// written here, and the first rule broken names the sentence: the policy at
// most 1 MiB and at most two application ids named; the record's pin a text
// equal to the policy's SHA-256 in lowercase hex; the record's installation
// identity the local one; the policy a JSON array of one or two entries;
// each entry of an application id no entry before it had and of the local
// installation identity (all of these the credential-preserving sentence).
// An entry's anchor, where it has one that is not null, reads as the
// anchor's record (an object of its eight members and no other, or an array
// of the eight in their order; seven texts and a whole byte count; else the
// credential-preserving sentence) and verifies (else the unverified
// installation's sentence): its contract, the platform, the entry's
// application id and identity, an application id of the two desktop
// applications, an identity of 1 to 256 bytes and an absolute executable path
// of at most 4,096 bytes, both UTF-8 without C0 or C1 controls or DEL, a
// digest of 64 hex digits of either case, a byte count of 1 to 512 MiB, and
// the app instance id derived from them ("desktop-instance-" and the SHA-256
// of the platform, application id, identity and path, each followed by a
// zero byte, and the count as 8 big-endian bytes). An entry without one
// names a path that resolves to a file and a digest as texts (else the
// credential-preserving sentence), and the anchor taken from that file
// needs the same fields' rules, a regular file of 1 byte to 512 MiB and its
// digest equal to the entry's in either case (else the unverified
// installation's sentence). Every id named is one of the policy's (else the
// credential-preserving sentence). The plan is then the contract, the pin
// and the policy's entries with every anchor they had and, in each other
// entry, the anchor the target takes from its file (the resolved path, the
// digest in lowercase, the file's size and the id derived from them).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/continuity.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fuzz/anchor_rules.hpp"
#include "fuzz/command_line.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
using json::Value;
using namespace fuzz::anchor_rules;

constexpr std::string_view kOldProgram = "old program";
constexpr std::string_view kNewProgram = "new program";
constexpr auto kMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

constexpr std::string_view kLocal = "quillmarsh-local-installation-v1";
constexpr std::string_view kPlanContract = "quillmarsh.desktop.prepared-installation-continuity.v1";
constexpr std::size_t kLargestPolicy = 1'048'576;
constexpr std::string_view kCredentialRefused =
    "Credential-preserving upgrade requires the previous verified installation and executable. No account or vault "
    "was changed.";
constexpr std::string_view kUnverified =
    "The previous trusted installation could not be verified. Keep the existing app and account vault; prepare the "
    "credential-preserving upgrade before replacing the app.";

std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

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

const Value* member(const Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

const Value* text_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// The anchor taken from the file an entry names, or the sentence of the
// rule it breaks.
struct Taken {
  std::optional<Value> anchor;
  std::string_view refusal;
};

Taken anchor_from_file(const Value& entry, std::string_view application_id, std::string_view identity) {
  const Value* path = text_member(entry, "path");
  if (path == nullptr) return {std::nullopt, kCredentialRefused};
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(std::string(path->as_string().view()), ec);
  if (ec) return {std::nullopt, kCredentialRefused};
  const Value* sha256 = text_member(entry, "sha256");
  if (sha256 == nullptr) return {std::nullopt, kCredentialRefused};
  const std::string file = resolved.string();
  const std::string_view digest = sha256->as_string().view();
  if (!identity_fields_hold(application_id, identity, file) || !is_hex64_either_case(digest)) {
    return {std::nullopt, kUnverified};
  }
  if (!std::filesystem::is_regular_file(resolved, ec)) return {std::nullopt, kUnverified};
  const auto size = std::filesystem::file_size(resolved, ec);
  if (ec || size < 1 || size > kLargestExecutable) return {std::nullopt, kUnverified};
  std::ifstream in(resolved, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() != size || own_sha256(bytes) != lowercase(digest)) return {std::nullopt, kUnverified};
  return {Value(Value::Object{{"contract", std::string(kAnchorContract)},
                              {"platform", "windows"},
                              {"applicationId", std::string(application_id)},
                              {"installationIdentity", std::string(identity)},
                              {"originalExecutable", file},
                              {"originalSha256", lowercase(digest)},
                              {"originalByteCount", static_cast<std::uint64_t>(size)},
                              {"appInstanceId", derived_instance("windows", application_id, identity, file, size)}}),
          {}};
}

// The plan the preparation's rules give, or the sentence of the first one
// broken.
struct Prepared {
  std::optional<Value> plan;
  std::string_view refusal;
};

Prepared expected_plan(const Value& record, std::string_view policy, const std::vector<std::string>& ids) {
  const Prepared refused{std::nullopt, kCredentialRefused};
  if (policy.size() > kLargestPolicy || ids.size() > 2) return refused;
  const Value* pin = text_member(record, "executableIdentitiesSha256");
  if (pin == nullptr || pin->as_string().view() != own_sha256(policy)) return refused;
  const Value* identity = text_member(record, "installationIdentity");
  if (identity == nullptr || identity->as_string().view() != kLocal) return refused;
  auto entries = json::parse(policy);
  if (!entries || !entries->is_array() || entries->as_array().empty() || entries->as_array().size() > 2) {
    return refused;
  }
  std::set<std::string, std::less<>> applications;
  for (Value& entry : entries->as_array()) {
    const Value* application = text_member(entry, "applicationId");
    if (application == nullptr || !applications.emplace(application->as_string().view()).second) return refused;
    const Value* own_identity = text_member(entry, "installationIdentity");
    if (own_identity == nullptr || own_identity->as_string().view() != kLocal) return refused;
    const std::string app(application->as_string().view());
    if (const Value* anchor = member(entry, "identityAnchor"); anchor != nullptr && !anchor->is_null()) {
      auto members = anchor_members(*anchor);
      if (!members) return refused;
      if (!anchor_verifies(*members, app, kLocal)) return {std::nullopt, kUnverified};
      continue;
    }
    auto taken = anchor_from_file(entry, app, kLocal);
    if (!taken.anchor) return {std::nullopt, taken.refusal};
    entry.as_object()["identityAnchor"] = std::move(*taken.anchor);
  }
  for (const auto& id : ids) {
    if (!applications.contains(id)) return refused;
  }
  return {Value(Value::Object{{"contract", std::string(kPlanContract)},
                              {"sourcePolicySha256", *pin},
                              {"identities", std::move(*entries)}}),
          {}};
}

// Each anchor of the policy whose app instance id is "@instance@" gets the
// id its own members derive; the policy is then written anew.
void derive_marked_instances(std::string& policy) {
  if (policy.find("\"@instance@\"") == std::string::npos) return;
  auto entries = json::parse(policy);
  if (!entries || !entries->is_array()) return;
  for (Value& entry : entries->as_array()) {
    if (!entry.is_object()) continue;
    auto found = entry.as_object().find("identityAnchor");
    if (found == entry.as_object().end()) continue;
    auto members = anchor_members(found->second);
    if (!members || (*members)["appInstanceId"].as_string().view() != "@instance@") continue;
    const std::string id = derived_instance(
        (*members)["platform"].as_string().view(), (*members)["applicationId"].as_string().view(),
        (*members)["installationIdentity"].as_string().view(),
        (*members)["originalExecutable"].as_string().view(), (*members)["originalByteCount"].as_unsigned());
    if (found->second.is_object()) {
      found->second.as_object()["appInstanceId"] = id;
    } else {
      found->second.as_array().back() = id;
    }
  }
  policy = json::write_compact(*entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::split_parts<4>(input);

  const auto& folder = scratch();
  folder.clear();
  folder.write("old-app", bytes_of(kOldProgram), kMode);
  folder.write("new-app", bytes_of(kNewProgram), kMode);
  for (auto& part : parts) {
    replace_all(part, "@dir@", folder.root().string());
    replace_all(part, "@old-sha256@", sha_hex(kOldProgram));
    replace_all(part, "@OLD-SHA256@", upper(sha_hex(kOldProgram)));
    replace_all(part, "@new-sha256@", sha_hex(kNewProgram));
  }
  auto& [record_text, policy, replacement, named] = parts;
  derive_marked_instances(policy);
  replace_all(record_text, "@policy-sha256@", sha_hex(policy));
  replace_all(record_text, "@POLICY-SHA256@", upper(sha_hex(policy)));
  // The application ids the installer names, one a line, each handed to
  // the command line as "id=path".
  std::vector<std::string> ids;
  std::vector<std::string> mappings;
  for (std::size_t at = 0; !named.empty() && at <= named.size();) {
    const auto end = std::min(named.find('\n', at), named.size());
    ids.push_back(named.substr(at, end - at));
    at = end + 1;
  }
  for (const auto& id : ids) mappings.push_back(id + "=" + folder.path("old-app"));
  // The command line splits each at its first "=": an id holding one is
  // named to it as its part before that.
  const bool ids_split_alike = std::none_of(ids.begin(), ids.end(), [](const std::string& id) {
    return id.find('=') != std::string::npos;
  });
  folder.write("record.json", bytes_of(record_text), kMode);
  folder.write("policy.json", bytes_of(policy), kMode);
  folder.write("replacement.json", bytes_of(replacement), kMode);
  const auto before = folder.snapshot();

  // The record, read as the command line reads it.
  auto record = json::parse(record_text);
  if (!record) record = json::Value();
  std::string cause;
  auto prepared = account_service::prepare_installation_continuity("windows", *record, policy, ids, &cause);
  check(cause.empty() == (prepared || prepared.error().message != kCredentialRefused));
  const Prepared expected = expected_plan(*record, policy, ids);
  check(prepared.has_value() == expected.plan.has_value());
  if (prepared) {
    auto plan = json::parse(*prepared);
    check(plan && *plan == *expected.plan && !prepared->ends_with('\n'));
  } else {
    check(prepared.error().message == expected.refusal);
  }
  if (json::parse(record_text) && ids.size() <= 2 && ids_split_alike) {
    std::vector<std::string> args = {"--prepare-installation-continuity", folder.path("record.json"),
                                     folder.path("policy.json")};
    args.insert(args.end(), mappings.begin(), mappings.end());
    check_run(run(args), prepared, cause);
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
