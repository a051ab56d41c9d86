/*
 * Carries the installation identity anchors of an executable identities policy over the
 * replacement of its programs, in two runs. The first checks the current policy against the digest
 * its installation record pins, gives an anchor to entries that lack one, and wraps the result in
 * a plan holding that digest. The second takes the plan, the same policy and its replacement,
 * checks the plan against the policy again, and copies the anchors across by application id.
 * Nothing is kept in memory between the runs, so the plan text is what links them, and the policy
 * must stay byte for byte the same in between.
 */
#include "account-service/src/continuity.hpp"

#include <set>

#include "account-service/src/installation_anchor.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

namespace {

using json::Value;

// 1 MiB, inclusive: a file of exactly 1048576 bytes is read and one of 1048577 is refused. Prepare
// and merge test their policy texts against it again, as they can be called without going through
// read_continuity_input.
constexpr std::size_t kMaxInput = 1048576;
constexpr std::string_view kPrepareUsage =
    "--prepare-installation-continuity requires installation-record policy [application-id=previous-executable ...]";
constexpr std::string_view kMergeUsage =
    "--merge-installation-continuity requires previous-policy prepared-plan replacement-policy";
constexpr std::string_view kPrepareRefused =
    "Credential-preserving upgrade requires the previous verified installation and executable. No account or vault "
    "was changed.";
// Merge gives this one sentence for its own checks, without a cause; errors from creating or
// verifying an anchor are passed on as they are.
constexpr std::string_view kMergeRefused =
    "Installation continuity preflight is missing, stale, or changes an existing identity";

// Lowercase hex, and compared as plain text, so a record or plan that spells the same digest in
// capitals does not match.
std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

// Null stands alike for a value that is not an object, a missing member and a member that is not a
// string. The pointer leads into the object, so it must not be used once that member is replaced
// or the object is gone.
const json::String* text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Pretty, keys sorted at every depth, no line feed after the last bracket.
std::string output_form(const Value& v) {
  // The trailing line feeds are dropped so that the printed document ends at its last bracket.
  std::string text = json::write_pretty(v);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Absent, null and unreadable anchors all come back as nullopt, which suits merge, where each of
// them is a refusal. Prepare reads the member itself, because there a missing anchor is created
// while an unreadable one is refused. The entry must already be known to be an object.
std::optional<InstallationIdentityAnchor> anchor_of(const Value& entry) {
  const Value* v = entry.find("identityAnchor");
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto anchor = json::read_value(kInstallationIdentityAnchor, *v);
  if (!anchor) return std::nullopt;
  return std::move(*anchor);
}

// Two absent members count as the same, but an absent one and an explicit null do not. Callers
// that need the member to exist must check for it separately.
bool same_member(const Value& a, const Value& b, std::string_view key) {
  const Value* x = a.find(key);
  const Value* y = b.find(key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// A text of the person's files as a cause quotes it: at most 64 bytes (a
// whole character last), in JSON's quotes and escapes, so that no control
// reaches the terminal it is shown on.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMost = 64;
  const bool cut = text.size() > kMost;
  if (cut) {
    // text[end] is the first byte left out, so the cut moves back while that byte is a UTF-8
    // continuation byte. With a three-byte character at bytes 63 to 65, text[64] is a continuation
    // byte, end drops to 63 where the character starts, and 63 bytes are kept.
    std::size_t end = kMost;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  // The ellipsis stands outside the closing quote, so it cannot be taken for part of the quoted
  // text.
  return json::write_compact(Value(std::string(text))) + (cut ? "…" : "");
}

}  // namespace

Outcome<std::string> read_continuity_input(const std::string& path) {
  auto st = platform::file_status(path);
  if (!st) return fail("continuity input is missing");
  if (st->kind == platform::FileKind::symlink || st->kind == platform::FileKind::directory || st->size > kMaxInput) {
    return fail("continuity input is not a bounded regular file");
  }
  // The file may change after its status was taken, so the size limit and the refusal of links are
  // given to the read as well.
  auto bytes = platform::read_file(path, kMaxInput, platform::Links::refuse);
  if (!bytes) {
    if (bytes.error().code == platform::PlatformErrc::too_large) return fail("continuity input is too large");
    return fail("continuity input cannot be read");
  }
  return std::string(bytes->begin(), bytes->end());
}

// The digest check comes before the policy is parsed, so the entries examined are those the record
// pins. Anchors are written into the parsed array in place, and the first failure ends the run
// without a plan.
Outcome<std::string> prepare_installation_continuity(std::string_view platform_name, const Value& record,
                                                     std::string_view policy,
                                                     const std::vector<std::string>& application_ids,
                                                     std::string* cause) {
  // Sets the cause along with the fixed sentence. Failures returned by the anchor functions do not
  // pass through here and leave the cause untouched.
  const auto refused = [cause](std::string because) {
    if (cause != nullptr) *cause = std::move(because);
    return fail(std::string(kPrepareRefused));
  };
  if (policy.size() > kMaxInput) return refused("The executable identities file is larger than 1 MiB.");
  if (application_ids.size() > 2) return refused("More than two previous executables were named.");
  const auto* pinned = text_member(record, "executableIdentitiesSha256");
  if (pinned == nullptr) return refused("The installation record names no executableIdentitiesSha256.");
  if (const std::string digest = sha_hex(policy); *pinned != digest)
    return refused("The executable identities file no longer fits the installation record: its SHA-256 is " +
                   digest + ", the record's executableIdentitiesSha256 is " + quoted(*pinned) + ".");
  const auto* identity = text_member(record, "installationIdentity");
  if (identity == nullptr) return refused("The installation record names no installationIdentity.");
  if (*identity != kLocalInstallationIdentity)
    return refused("The installation record names the installation identity " + quoted(*identity) +
                   ", not this computer's local installation (" + std::string(kLocalInstallationIdentity) +
                   "): it is another installation, whose vault key is named by its own identity.");
  auto parsed = json::parse(policy);
  if (!parsed || !parsed->is_array() || parsed->as_array().empty() || parsed->as_array().size() > 2)
    return refused("The executable identities file is not a JSON array of one or two programs.");
  auto& entries = parsed->as_array();

  // Used twice: to catch a repeated applicationId in the loop, and afterwards as the list of known
  // programs for application_ids.
  std::set<std::string> seen;
  for (auto& entry : entries) {
    const auto* app = text_member(entry, "applicationId");
    if (app == nullptr || !seen.insert(*app).second)
      return refused("A program of the executable identities file names no applicationId, or one an earlier one names.");
    const std::string program = "The program " + quoted(*app) + " of the executable identities file";
    const auto* inst = text_member(entry, "installationIdentity");
    if (inst == nullptr || *inst != kLocalInstallationIdentity)
      return refused(program + " names the installation identity " +
                     (inst != nullptr ? quoted(*inst) : std::string("(none)")) +
                     ", not this computer's local installation (" + std::string(kLocalInstallationIdentity) + ").");
    // An explicit null is treated as no anchor, so such an entry gets a new one below.
    const Value* existing = entry.find("identityAnchor");
    if (existing != nullptr && !existing->is_null()) {
      auto anchor = json::read_value(kInstallationIdentityAnchor, *existing);
      if (!anchor) return refused(program + " has an identityAnchor that does not read as one.");
      if (auto ok = verify_installation_identity_anchor(*anchor, platform_name, *app, *inst); !ok) {
        return unexpected(ok.error());
      }
      // A verified anchor is kept unchanged, and the entry's path and file are not looked up. A
      // policy that has been through an earlier upgrade therefore keeps its anchors even where the
      // program has since moved.
      continue;
    }
    const auto* path = text_member(entry, "path");
    if (path == nullptr) return refused(program + " names no path.");
    // Resolved on the disk as it is now, which is why this must run while the previous programs
    // are still in place. Once a program is gone, an entry without an anchor can no longer be
    // given one here.
    auto canonical = platform::canonical_path(*path);
    if (!canonical) return refused(program + " is " + quoted(*path) + ", which is not there.");
    const auto* sha = text_member(entry, "sha256");
    if (sha == nullptr) return refused(program + " names no sha256.");
    auto anchor = create_installation_identity_anchor(platform_name, *app, *inst, *canonical, *sha);
    if (!anchor) return unexpected(anchor.error());
    entry.as_object()["identityAnchor"] = json::to_value(kInstallationIdentityAnchor, *anchor);
  }
  for (const auto& id : application_ids) {
    if (!seen.contains(id))
      return refused("The previous executable named for " + quoted(id) +
                     " is not a program of the executable identities file.");
  }

  const std::string prepared = output_form(*parsed);
  auto reparsed = json::parse(prepared);
  if (!reparsed) return fail("invalid prepared policy");
  // *pinned was shown above to be the digest of this very policy text, so merge can use it to tell
  // whether the plan was made from the policy it is handed.
  Value plan(Value::Object{{"contract", std::string(kContinuityContract)},
                           {"sourcePolicySha256", *pinned},
                           {"identities", std::move(*reparsed)}});
  return output_form(plan);
}

// Works in two passes: the first proves that the plan fits the previous policy, the second fills
// in the replacement. The second relies on the first having found exactly one plan entry, with a
// verified anchor, for each previous application.
Outcome<std::string> merge_installation_continuity(std::string_view platform_name, std::string_view previous_policy,
                                                   const Value& plan, std::string_view replacement_policy) {
  const auto refused = [] { return fail(std::string(kMergeRefused)); };
  if (previous_policy.size() > kMaxInput || replacement_policy.size() > kMaxInput) return refused();
  const auto* contract = text_member(plan, "contract");
  const auto* source = text_member(plan, "sourcePolicySha256");
  // The digest covers the raw bytes, so a previous policy that was merely reformatted since the
  // plan was made is refused too.
  if (contract == nullptr || *contract != kContinuityContract || source == nullptr ||
      *source != sha_hex(previous_policy)) {
    return refused();
  }
  auto previous = json::parse(previous_policy);
  const Value* identities = plan.find("identities");
  auto replacement = json::parse(replacement_policy);
  if (!previous || !previous->is_array() || identities == nullptr || !identities->is_array() || !replacement ||
      !replacement->is_array()) {
    return refused();
  }
  const auto& prev = previous->as_array();
  const auto& planned = identities->as_array();
  auto& next = replacement->as_array();
  // Equal sizes, together with the distinct ids and single matches required below, pair plan and
  // policy one to one, so the plan cannot hold an extra entry. The replacement may differ in
  // length: programs can be added or dropped.
  if (prev.empty() || prev.size() > 2 || planned.size() != prev.size() || next.empty() || next.size() > 2) {
    return refused();
  }
  // Returns all matches rather than the first, so that the caller can refuse a plan naming an
  // application twice. The pointers lead into the plan.
  auto plan_entries_for = [&](const std::string& app) {
    std::vector<const Value*> out;
    for (const auto& e : planned) {
      const auto* a = text_member(e, "applicationId");
      if (a != nullptr && *a == app) out.push_back(&e);
    }
    return out;
  };

  std::set<std::string> seen;
  for (const auto& entry : prev) {
    const auto* app = text_member(entry, "applicationId");
    if (app == nullptr || !seen.insert(*app).second) return refused();
    const auto matches = plan_entries_for(*app);
    if (matches.size() != 1) return refused();
    const Value& planned_entry = *matches.front();
    if (!same_member(entry, planned_entry, "sha256") || !same_member(entry, planned_entry, "installationIdentity")) {
      return refused();
    }
    auto anchor = anchor_of(planned_entry);
    if (!anchor) return refused();
    const auto* inst = text_member(entry, "installationIdentity");
    if (inst == nullptr) return refused();
    if (auto ok = verify_installation_identity_anchor(*anchor, platform_name, *app, *inst); !ok) {
      return unexpected(ok.error());
    }
    const Value* previous_anchor = entry.find("identityAnchor");
    if (previous_anchor != nullptr && !previous_anchor->is_null()) {
      // The plan may not alter an anchor the policy already had. The find cannot return null here,
      // since anchor_of has just read that member.
      if (*previous_anchor != *planned_entry.find("identityAnchor")) return refused();
      continue;
    }
    // This anchor was created by prepare, so it is held against the previous program's resolved
    // path and stated digest. The path must still resolve at merge time, or the plan is refused.
    const auto* path = text_member(entry, "path");
    if (path == nullptr) return refused();
    auto canonical = platform::canonical_path(*path);
    if (!canonical) return refused();
    const auto* sha = text_member(entry, "sha256");
    if (sha == nullptr || !anchor_matches_executable(*anchor, *canonical, *sha)) return refused();
  }

  std::set<std::string> seen_next;
  for (auto& entry : next) {
    const auto* app = text_member(entry, "applicationId");
    if (app == nullptr || !seen_next.insert(*app).second) return refused();
    const auto matches = plan_entries_for(*app);
    if (!matches.empty()) {
      const Value& planned_entry = *matches.front();
      if (!same_member(entry, planned_entry, "installationIdentity")) return refused();
      const Value* brought = entry.find("identityAnchor");
      const Value* planned_anchor = planned_entry.find("identityAnchor");
      // A replacement entry may bring its own anchor if it equals the planned one; a different one
      // would change the application's identity.
      if (brought != nullptr && !brought->is_null() && (planned_anchor == nullptr || *brought != *planned_anchor)) {
        return refused();
      }
      // The entry's new sha256 and path are not compared with the plan's, since a replaced program
      // is expected to differ there. What must stay is the installation identity and the anchor.
      entry.as_object()["identityAnchor"] = planned_anchor != nullptr ? *planned_anchor : Value();
      continue;
    }
    // An application the previous policy did not name starts with an anchor of its own. If the
    // previous policy names A and the replacement names A and B, A takes its anchor from the plan
    // and B is anchored from its own path and digest, so B's file must already be in place.
    const auto* path = text_member(entry, "path");
    if (path == nullptr) return refused();
    auto canonical = platform::canonical_path(*path);
    if (!canonical) return refused();
    const auto* inst = text_member(entry, "installationIdentity");
    const auto* sha = text_member(entry, "sha256");
    if (inst == nullptr || sha == nullptr) return refused();
    auto anchor = create_installation_identity_anchor(platform_name, *app, *inst, *canonical, *sha);
    if (!anchor) return unexpected(anchor.error());
    entry.as_object()["identityAnchor"] = json::to_value(kInstallationIdentityAnchor, *anchor);
  }
  return output_form(*replacement);
}

// The document is written after all checks have passed, so a refused run puts nothing on out.
Outcome<ContinuityHandling> run_installation_continuity_mode(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) return ContinuityHandling::not_handled;
  std::string document;
  if (args[0] == "--prepare-installation-continuity") {
    // The count includes the switch itself: 3 is the switch, record and policy, and 5 adds two
    // previous executables.
    if (args.size() < 3 || args.size() > 5) return fail(std::string(kPrepareUsage));
    auto record_bytes = read_continuity_input(args[1]);
    if (!record_bytes) return unexpected(record_bytes.error());
    auto record = json::parse(*record_bytes);
    if (!record) return fail("invalid installation record");
    auto policy = read_continuity_input(args[2]);
    if (!policy) return unexpected(policy.error());
    std::vector<std::string> application_ids;
    for (std::size_t i = 3; i < args.size(); ++i) {
      // Splits at the first '=', so a path may itself contain that character. The id is the part
      // passed on.
      const auto eq = args[i].find('=');
      if (eq == std::string::npos) return fail("previous executable must be application-id=path");
      application_ids.push_back(args[i].substr(0, eq));
    }
    std::string cause;
    // The platform text must equal kServicePlatform, with which verify_pipe_client later verifies
    // these anchors.
    auto prepared = prepare_installation_continuity("windows", *record, *policy, application_ids, &cause);
    if (!prepared) {
      // An empty cause means the failure came from outside the refused sentences, such as an
      // anchor error, and its message is passed on unchanged.
      if (cause.empty()) return unexpected(prepared.error());
      return fail(prepared.error().message + " " + cause);
    }
    document = std::move(*prepared);
    // fwrite may only fill the stream's buffer, so a full disk can first show at the flush. Both
    // are checked, lest an installer take a cut-off document for a whole one.
    if (std::fwrite(document.data(), 1, document.size(), out) != document.size() || std::fflush(out) != 0) {
      return fail("could not write prepared identity policy");
    }
    return ContinuityHandling::handled;
  }
  if (args[0] == "--merge-installation-continuity") {
    if (args.size() != 4) return fail(std::string(kMergeUsage));
    auto previous = read_continuity_input(args[1]);
    if (!previous) return unexpected(previous.error());
    auto plan_bytes = read_continuity_input(args[2]);
    if (!plan_bytes) return unexpected(plan_bytes.error());
    auto plan = json::parse(*plan_bytes);
    if (!plan) return fail("invalid continuity plan");
    auto replacement = read_continuity_input(args[3]);
    if (!replacement) return unexpected(replacement.error());
    auto merged = merge_installation_continuity("windows", *previous, *plan, *replacement);
    if (!merged) return unexpected(merged.error());
    document = std::move(*merged);
    if (std::fwrite(document.data(), 1, document.size(), out) != document.size() || std::fflush(out) != 0) {
      return fail("could not write merged identity policy");
    }
    return ContinuityHandling::handled;
  }
  return ContinuityHandling::not_handled;
}

}  // namespace quillmarsh::account_service
