// Reads arbitrary bytes as what a person's account service installation
// holds when the package's step of an upgrade carries it over: the
// continuity plan the installed service's prepare mode left in the folder
// and the folder's executable identities (the two parts of the input, split
// at a NUL byte; a plan of "-" is none, an empty identities part the
// installation's own), over a whole installation the tests' fixture lays out
// (its record re-pinned to identities the input gives) and the package's
// programs as an upgrade leaves them (the desktop and the service each of
// another size). A third part "twice" carries the folder again with the plan
// put back, as a run cut off before it took the plan away leaves it. Markers
// name what the input cannot guess: "@package@" the package's folder,
// "@desktop-sha256@" and "@sibling-sha256@" the digests of the desktop the
// installation admitted and of the sibling application, "@new-desktop-sha256@"
// the digest of the package's new desktop, "@identities-sha256@"
// the digest of the folder's identities as they lie, "@instance@" as an
// anchor's app instance id the id that anchor derives (the part is then
// written anew, compact), and a plan of "@prepared@" the plan the installed
// service's prepare mode writes of the folder as it lies.
//
// The carry is held to its rules, written here. A folder without a plan
// has nothing to carry and is left as it is; a refusal says why and leaves
// every file of the folder as it was. A carry leaves the plan gone and no
// copy of its own; the folder's service is the package's, byte for byte, and
// its owner may run it;
// the record is the one before with the package service's digest and the
// digest of the identities now in place, and nothing else changed; each
// identity that named the package's desktop names the desktop's new digest,
// every other keeps its own, and each carries the plan's anchor for its
// application (an identity the plan names none for, a new one taken from its
// file), with its other members as they were; the plan it carried had the
// plan's contract, the digest of the identities it replaced and, for each of
// them, exactly one entry whose anchor verifies for that identity (the
// anchor's rules, fuzz/anchor_rules.hpp) and names the executable it
// replaced where that identity held no anchor of its own; and the folder
// then serves as the installed service reads it. A folder already carried
// over (its record pinning the package's service and its identities each
// program's digest with an anchor) has only its plan taken away. The plan
// the folder's own prepare mode writes is carried.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/continuity.hpp"
#include "account-service/src/installation_record.hpp"
#include "account-service/src/installation_upgrade.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/installation/installation_record.hpp"
#include "fuzz/anchor_rules.hpp"
#include "fuzz/command_line.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/upgrade_fixture.hpp"

namespace {

using namespace quillmarsh;
using namespace fuzz::anchor_rules;
using fuzz::check;
using fuzz::upgrade::Files;
using fuzz::upgrade::files_in;
using fuzz::upgrade::read_bytes;
using fuzz::upgrade::write_bytes;
using json::Value;
namespace fs = std::filesystem;

constexpr std::string_view kLocal = "quillmarsh-local-installation-v1";
constexpr std::string_view kDesktopApp = "com.tarnwick.desktop.quillmarsh";
constexpr std::string_view kPlanContract = "quillmarsh.desktop.prepared-installation-continuity.v1";

using Fixture = fuzz::upgrade::Fixture;

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
}

// Each anchor whose app instance id is "@instance@" gets the id its own
// members derive; the text is then written anew.
void derive_marked_instances(std::string& text) {
  if (text.find("\"@instance@\"") == std::string::npos) return;
  auto parsed = json::parse(text);
  if (!parsed) return;
  Value* entries = &*parsed;
  if (parsed->is_object()) {
    auto found = parsed->as_object().find("identities");
    entries = found != parsed->as_object().end() ? &found->second : nullptr;
  }
  if (entries == nullptr || !entries->is_array()) return;
  for (Value& entry : entries->as_array()) {
    if (!entry.is_object()) continue;
    auto found = entry.as_object().find("identityAnchor");
    if (found == entry.as_object().end() || !found->second.is_object()) continue;
    auto members = anchor_members(found->second);
    if (!members || (*members)["appInstanceId"].as_string().view() != "@instance@") continue;
    found->second.as_object()["appInstanceId"] = derived_instance(
        (*members)["platform"].as_string().view(), (*members)["applicationId"].as_string().view(),
        (*members)["installationIdentity"].as_string().view(), (*members)["originalExecutable"].as_string().view(),
        (*members)["originalByteCount"].as_unsigned());
  }
  text = json::write_compact(*parsed);
}

const Value* text_member(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v : nullptr;
}

std::string canonical(std::string_view path) {
  std::error_code ec;
  auto resolved = fs::canonical(std::string(path), ec);
  return ec ? std::string() : resolved.string();
}

// Whether the entry names the program by its own path.
bool names(const Value& entry, const fs::path& program) {
  const Value* path = text_member(entry, "path");
  return path != nullptr && !canonical(path->as_string().view()).empty() &&
         canonical(path->as_string().view()) == fs::canonical(program).string();
}

// The plan's entries of an application.
std::vector<const Value*> planned_for(const Value& plan, std::string_view application) {
  std::vector<const Value*> out;
  const Value* identities = plan.is_object() ? plan.find("identities") : nullptr;
  if (identities == nullptr || !identities->is_array()) return out;
  for (const Value& entry : identities->as_array()) {
    const Value* app = text_member(entry, "applicationId");
    if (app != nullptr && app->as_string().view() == application) out.push_back(&entry);
  }
  return out;
}

// What a carried plan held: the plan's contract, the digest of the
// identities it replaced, as many entries as they, and for each of them one
// entry whose anchor verifies for it and names the executable it replaced
// where it held no anchor of its own.
bool plan_fits(const Value& plan, std::string_view previous_text, const Value& previous) {
  const Value* contract = text_member(plan, "contract");
  const Value* source = text_member(plan, "sourcePolicySha256");
  const Value* identities = plan.is_object() ? plan.find("identities") : nullptr;
  if (contract == nullptr || contract->as_string().view() != kPlanContract || source == nullptr ||
      source->as_string().view() != own_sha256(previous_text) || identities == nullptr || !identities->is_array() ||
      !previous.is_array() || identities->as_array().size() != previous.as_array().size()) {
    return false;
  }
  for (const Value& entry : previous.as_array()) {
    const Value* app = text_member(entry, "applicationId");
    const Value* identity = text_member(entry, "installationIdentity");
    if (app == nullptr || identity == nullptr) return false;
    const auto planned = planned_for(plan, app->as_string().view());
    if (planned.size() != 1) return false;
    // Its digest and identity as the identity's, or absent from both.
    for (std::string_view key : {"sha256", "installationIdentity"}) {
      const Value* was = entry.find(key);
      const Value* is = planned.front()->find(key);
      if ((was == nullptr) != (is == nullptr) || (was != nullptr && !(*was == *is))) return false;
    }
    const Value* anchor = planned.front()->find("identityAnchor");
    auto members = anchor != nullptr ? anchor_members(*anchor) : std::nullopt;
    if (!members || !anchor_verifies(*members, app->as_string().view(), identity->as_string().view())) return false;
    const Value* own = entry.find("identityAnchor");
    if (own != nullptr && !own->is_null()) {
      if (!(*own == *anchor)) return false;
      continue;
    }
    const Value* path = text_member(entry, "path");
    const Value* sha256 = text_member(entry, "sha256");
    if (path == nullptr || sha256 == nullptr ||
        (*members)["originalExecutable"].as_string().view() != canonical(path->as_string().view()) ||
        (*members)["originalSha256"].as_string().view() != lowercase(sha256->as_string().view())) {
      return false;
    }
  }
  return true;
}

// An entry without the members the carry writes.
Value without_carried(const Value& entry) {
  Value out = entry;
  out.as_object().erase("sha256");
  out.as_object().erase("identityAnchor");
  return out;
}

void check_carried(const Fixture& f, const Files& before, const std::string& plan_text) {
  const Files after = files_in(f.folder);
  Files expected_names = before;
  expected_names.erase(std::string(account_service::kContinuityPlanFile));
  check(after.size() == expected_names.size());
  for (const auto& [name, bytes] : after) check(expected_names.contains(name));
  check(after.at("quillmarsh-desktop-account-service") == f.service_after);
  const auto mode = fs::status(f.folder / "quillmarsh-desktop-account-service").permissions();
  check((mode & fs::perms::owner_exec) != fs::perms::none);

  auto record_before = installation::deserialize_windows_installation_record(before.at("installation-record.json"));
  auto record_after = installation::deserialize_windows_installation_record(after.at("installation-record.json"));
  check(record_before && record_after);
  auto expected = *record_before;
  expected.serviceSha256 = own_sha256(f.service_after);
  expected.executableIdentitiesSha256 = own_sha256(after.at("windows-identities.json"));
  check(*record_after == expected);

  const std::string& previous_text = before.at("windows-identities.json");
  auto previous = json::parse(previous_text);
  auto now = json::parse(after.at("windows-identities.json"));
  auto plan = json::parse(plan_text);
  check(previous && now && plan && previous->is_array() && now->is_array());
  check(plan_fits(*plan, previous_text, *previous));
  check(now->as_array().size() == previous->as_array().size());
  for (std::size_t i = 0; i < previous->as_array().size(); ++i) {
    const Value& was = previous->as_array()[i];
    const Value& is = now->as_array()[i];
    check(is.is_object() && without_carried(is) == without_carried(was));
    const Value* sha256 = is.find("sha256");
    if (names(was, f.desktop)) {
      check(sha256 != nullptr && sha256->is_string() && sha256->as_string().view() == own_sha256(f.desktop_after));
    } else {
      const Value* old = was.find("sha256");
      check(old == nullptr ? sha256 == nullptr : sha256 != nullptr && *sha256 == *old);
    }
    const Value* anchor = is.find("identityAnchor");
    const auto planned = planned_for(*plan, text_member(was, "applicationId")->as_string().view());
    check(anchor != nullptr && !anchor->is_null() && *anchor == *planned.front()->find("identityAnchor"));
  }
  check(account_service::load_installation_beside((f.folder / "quillmarsh-desktop-account-service").string())
            .has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::split_parts<3>(input);
  auto& [plan_text, identities, mode] = parts;
  f.reset();
  const auto fill = [&](std::string& text) {
    replace_all(text, "@package@", fs::canonical(f.package).string());
    replace_all(text, "@desktop-sha256@", own_sha256(f.desktop_before));
    replace_all(text, "@new-desktop-sha256@", own_sha256(f.desktop_after));
    replace_all(text, "@sibling-sha256@", own_sha256(f.sibling_bytes));
    derive_marked_instances(text);
  };
  if (!identities.empty()) {
    // The installer wrote the record pinning the identities it wrote.
    fill(identities);
    write_bytes(f.folder / "windows-identities.json", identities);
    auto record = installation::deserialize_windows_installation_record(f.installed.at("installation-record.json"));
    check(record.has_value());
    record->executableIdentitiesSha256 = own_sha256(identities);
    write_bytes(f.folder / "installation-record.json",
                json::write_text(installation::windows_installation_record_desc(), *record));
  }
  const std::string lying = read_bytes(f.folder / "windows-identities.json");
  replace_all(plan_text, "@identities-sha256@", own_sha256(lying));
  fill(plan_text);
  const bool prepared = plan_text == "@prepared@";
  if (prepared) {
    auto plan = f.prepared_plan();
    if (!plan) return 0;  // the prepare mode's own rules refused the folder
    plan_text = *plan;
  }
  const fs::path plan_file = f.folder / std::string(account_service::kContinuityPlanFile);
  if (plan_text != "-") write_bytes(plan_file, plan_text);
  const Files before = files_in(f.folder);

  auto carried = f.carry();
  if (plan_text == "-") {
    check(carried && *carried == account_service::CarriedOver::nothing_to_carry && files_in(f.folder) == before);
    return 0;
  }
  if (!carried) {
    check(!prepared && !carried.error().message.empty() && files_in(f.folder) == before);
    return 0;
  }
  check(*carried == account_service::CarriedOver::carried);
  check_carried(f, before, plan_text);
  if (mode == "twice") {
    // Carried over already: only the plan goes.
    const Files done = files_in(f.folder);
    write_bytes(plan_file, plan_text);
    auto again = f.carry();
    check(again && *again == account_service::CarriedOver::carried && files_in(f.folder) == done);
  }
  return 0;
}
