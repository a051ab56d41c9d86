// Seeds of the upgrade target: the continuity plan the installed service's
// prepare mode writes of the target's installation, with what only the
// running target knows (its package folder, the digests of the programs and
// of the identities as they lie, each anchor's app instance id) written as
// its markers; the same plan carried twice; plans that break one of the
// carry's rules each; and identities of the installer's own (a member it
// keeps, an anchor already in place) with the plan prepared from them.

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "account-service/src/continuity.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/installation/installation_record.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/upgrade_fixture.hpp"

namespace quillmarsh::fuzz {
namespace {

using json::Value;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "installation_upgrade";

std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The text with what the running target knows written as its markers.
std::string marked(const upgrade::Fixture& f, std::string text) {
  replace_all(text, fs::canonical(f.package).string(), "@package@");
  replace_all(text, sha_hex(f.desktop_before), "@desktop-sha256@");
  replace_all(text, sha_hex(f.desktop_after), "@new-desktop-sha256@");
  replace_all(text, sha_hex(f.sibling_bytes), "@sibling-sha256@");
  replace_all(text, sha_hex(upgrade::read_bytes(f.folder / "windows-identities.json")), "@identities-sha256@");
  return std::regex_replace(text, std::regex("desktop-instance-[0-9a-f]{64}"), "@instance@");
}

void seed(SeedWriter& out, std::string_view name, const std::string& plan, const std::string& identities = {},
          std::string_view mode = {}) {
  std::string bytes = plan;
  if (!identities.empty() || !mode.empty()) bytes += std::string(1, '\0') + identities;
  if (!mode.empty()) bytes += std::string(1, '\0') + std::string(mode);
  out.write(kTarget, name, bytes);
}

// The folder's identities replaced, and the record pinning them, as an
// installer that wrote them would leave it.
void lay_identities(const upgrade::Fixture& f, const std::string& identities) {
  upgrade::write_bytes(f.folder / "windows-identities.json", identities);
  auto record = installation::deserialize_windows_installation_record(f.installed.at("installation-record.json"));
  require(record.has_value(), "the upgrade fixture's record reads");
  record->executableIdentitiesSha256 = sha_hex(identities);
  upgrade::write_bytes(f.folder / "installation-record.json",
                       json::write_text(installation::windows_installation_record_desc(), *record));
}

void make_upgrade_seeds(SeedWriter& out) {
  const upgrade::Fixture f;
  f.reset();
  auto prepared = f.prepared_plan();
  require(prepared.has_value(), "the upgrade fixture's plan is prepared");
  const std::string plan = marked(f, *prepared);
  seed(out, "made-plan", plan);
  seed(out, "made-plan-twice", plan, {}, "twice");

  auto parsed = json::parse(*prepared);
  require(parsed && parsed->is_object(), "the prepared plan is an object");
  const auto changed = [&](std::string_view name, auto change) {
    Value value = *parsed;
    change(value.as_object());
    seed(out, name, marked(f, json::write_pretty(value)));
  };
  const auto anchor_of = [](Value::Object& plan_members, std::size_t i) -> Value::Object& {
    return plan_members["identities"].as_array()[i].as_object()["identityAnchor"].as_object();
  };
  changed("made-plan-other-contract",
          [](Value::Object& p) { p["contract"] = "quillmarsh.desktop.prepared-installation-continuity.v2"; });
  changed("made-plan-other-source", [](Value::Object& p) { p["sourcePolicySha256"] = std::string(64, '0'); });
  changed("made-plan-one-entry", [](Value::Object& p) { p["identities"].as_array().pop_back(); });
  changed("made-plan-entry-twice", [](Value::Object& p) {
    auto& entries = p["identities"].as_array();
    entries.back() = entries.front();
  });
  changed("made-plan-other-instance", [&](Value::Object& p) {
    anchor_of(p, 0)["appInstanceId"] = "desktop-instance-" + std::string(64, 'A');
  });
  changed("made-plan-other-digest-member", [&](Value::Object& p) {
    p["identities"].as_array()[1].as_object()["sha256"] = sha_hex(f.desktop_after);
  });
  changed("made-plan-new-desktop", [&](Value::Object& p) {
    anchor_of(p, 0)["originalSha256"] = sha_hex(f.desktop_after);
  });
  changed("made-plan-other-executable", [&](Value::Object& p) {
    anchor_of(p, 0)["originalExecutable"] = (fs::canonical(f.package) / "quillmarsh-stand-in-chatterly").string();
  });
  changed("made-plan-other-platform", [&](Value::Object& p) { anchor_of(p, 1)["platform"] = "linux"; });
  changed("made-plan-no-anchor",
          [](Value::Object& p) { p["identities"].as_array()[1].as_object()["identityAnchor"] = Value(); });
  changed("made-plan-identities-object", [](Value::Object& p) { p["identities"] = Value(Value::Object{}); });
  seed(out, "made-no-plan", "-");

  // Identities of the installer's own, and the plan prepared from them.
  auto identities = json::parse(f.installed.at("windows-identities.json"));
  require(identities && identities->is_array(), "the fixture's identities are an array");
  const auto with_identities = [&](std::string_view name, auto change) {
    Value value = *identities;
    change(value.as_array());
    const std::string text = json::write_compact(value);
    lay_identities(f, text);
    auto plan_of = f.prepared_plan();
    require(plan_of.has_value(), "a plan is prepared of the installer's identities");
    seed(out, name, marked(f, *plan_of), marked(f, text));
    f.reset();
  };
  with_identities("made-identities-kept-member", [](Value::Array& entries) {
    entries[0].as_object()["keptByTheInstaller"] = Value(std::uint64_t{5});
  });
  with_identities("made-identities-sibling-anchored", [&](Value::Array& entries) {
    // The sibling's anchor, as an earlier carry left it.
    auto anchored = json::parse(*prepared);
    entries[1] = anchored->find("identities")->as_array()[1];
  });
  // The identities carried over (the desktop's naming its new digest, each
  // with its anchor) while the record still pins the service it replaced.
  {
    auto carried = json::parse(*prepared);
    Value value = carried->find("identities")->as_array();
    value.as_array()[0].as_object()["sha256"] = sha_hex(f.desktop_after);
    const std::string text = json::write_compact(value);
    seed(out, "made-identities-carried-record-not", plan, marked(f, text));
  }
  with_identities("made-identities-sibling-first",
                  [](Value::Array& entries) { std::swap(entries[0], entries[1]); });
}

const SeedMaker upgrade_seeds(make_upgrade_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
