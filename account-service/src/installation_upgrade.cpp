#include "account-service/src/installation_upgrade.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "account-service/src/continuity.hpp"
#include "account-service/src/installation_anchor.hpp"
#include "account-service/src/caller_verification.hpp"
#include "account-service/src/installation_record.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

namespace {

using json::Value;

constexpr std::string_view kServiceFile = "quillmarsh-desktop-account-service";
constexpr std::string_view kIdentitiesFile = "windows-identities.json";
constexpr std::string_view kCarried = ".carried";

struct FolderFiles {
  std::string service, identities, record, plan;
  // In the order they are put in place; the record, which pins the other
  // two, last.
  std::array<const std::string*, 3> carried_in_order() const { return {&service, &identities, &record}; }
};

FolderFiles files_of(const std::string& folder) {
  return {platform::join_path(folder, kServiceFile), platform::join_path(folder, kIdentitiesFile),
          platform::join_path(folder, kInstallationRecordFile), platform::join_path(folder, kContinuityPlanFile)};
}

std::string carried(const std::string& path) { return path + std::string(kCarried); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool exists(const std::string& path) { return platform::file_status(path).has_value(); }

Outcome<void> take_plan_away(const FolderFiles& files) {
  if (auto removed = platform::remove_file(files.plan); !removed && removed.error().code != platform::PlatformErrc::not_found) {
    return fail("removing " + files.plan + " failed: " + removed.error().sentence());
  }
  return {};
}

// Copies an earlier run left that it did not get as far as the record's.
void remove_copies(const FolderFiles& files) {
  for (const std::string* target : files.carried_in_order()) (void)platform::remove_file(carried(*target));
}

Outcome<void> put_in_place(const FolderFiles& files) {
  for (const std::string* target : files.carried_in_order()) {
    if (!exists(carried(*target))) continue;  // put in place by the run that was cut off
    if (auto moved = platform::rename_replacing(carried(*target), *target); !moved) {
      return fail("putting " + *target + " in place failed: " + moved.error().sentence());
    }
  }
  return take_plan_away(files);
}

Outcome<void> write_carried(const std::string& target, std::span<const std::uint8_t> bytes, std::uint32_t mode) {
  if (auto written = platform::create_file_whole(carried(target), bytes, mode); !written) {
    return fail("writing " + carried(target) + " failed: " + written.error().sentence());
  }
  return {};
}

Outcome<std::string> program_digest(const std::string& program) {
  auto digest = installed_component_sha256(program);
  if (!digest) return fail("the package's program " + program + " cannot be read: " + digest.error().message);
  return digest;
}

// The package's programs the folder's identities admit, each as its
// canonical path and its digest.
using ProgramDigests = std::vector<std::pair<std::string, std::string>>;

Outcome<ProgramDigests> caller_digests(const PackagePrograms& programs) {
  ProgramDigests out;
  for (const auto& program : programs.callers) {
    auto canonical = platform::canonical_path(program);
    if (!canonical) return fail("the package's program " + program + " cannot be found");
    auto digest = program_digest(*canonical);
    if (!digest) return unexpected(digest.error());
    out.emplace_back(std::move(*canonical), std::move(*digest));
  }
  return out;
}

// Whether an identity names `program` (a canonical path) by its own path.
bool names_program(const Value& entry, const std::string& program) {
  const Value* path = entry.is_object() ? entry.find("path") : nullptr;
  if (path == nullptr || !path->is_string()) return false;
  auto canonical = platform::canonical_path(path->as_string());
  return canonical && platform::same_path(*canonical, program);
}

// The executable identities of the new release: the previous ones, each
// that names one of the package's programs with that program's new digest,
// and no anchor of its own (the merge carries the plan's).
Outcome<std::string> replacement_identities(std::string_view previous, const ProgramDigests& callers) {
  auto parsed = json::parse(previous);
  if (!parsed || !parsed->is_array()) return fail("its executable identities are not a JSON array");
  for (auto& entry : parsed->as_array()) {
    if (!entry.is_object()) return fail("its executable identities hold an entry that is not an object");
    for (const auto& [program, digest] : callers) {
      if (!names_program(entry, program)) continue;
      auto& members = entry.as_object();
      members["sha256"] = Value(digest);
      members.erase("identityAnchor");
    }
  }
  return json::write_compact(*parsed);
}

// Whether the folder already is what its carry leaves: its record pins the
// package's service, and its identities name each of the package's programs
// with its digest and an anchor. A plan beside it is what a run cut off
// after it put the record in place and before it took the plan away left:
// the plan fits the identities it replaced, not these, and the merge would
// refuse it though nothing is left to carry.
bool carried_already(const WindowsAccountServiceInstallation& record, std::string_view identities,
                     const std::string& service_digest, const ProgramDigests& callers) {
  if (record.serviceSha256 != service_digest) return false;
  auto parsed = json::parse(identities);
  if (!parsed || !parsed->is_array()) return false;
  return std::all_of(callers.begin(), callers.end(), [&](const auto& caller) {
    const auto& [program, digest] = caller;
    return std::any_of(parsed->as_array().begin(), parsed->as_array().end(), [&](const Value& entry) {
      if (!names_program(entry, program)) return false;
      const Value* sha256 = entry.find("sha256");
      const Value* anchor = entry.find("identityAnchor");
      return sha256 != nullptr && sha256->is_string() && sha256->as_string() == digest && anchor != nullptr &&
             !anchor->is_null();
    });
  });
}

Outcome<void> carry(const FolderFiles& files, const PackagePrograms& programs) {
  // The installation as its service would serve it: a record it reads, the
  // folder's own copy of the service and the artefacts it pins unchanged.
  auto record = load_installation_beside(files.service);
  if (!record) return fail("it is not an installation its service would serve from: " + record.error().message);
  if (!platform::same_path(record->servicePath, files.service) ||
      !platform::same_path(record->executableIdentitiesPath, files.identities)) {
    return fail("its record names a service or executable identities outside its folder");
  }
  auto previous = read_continuity_input(files.identities);
  if (!previous) return fail(files.identities + ": " + previous.error().message);
  auto plan_bytes = read_continuity_input(files.plan);
  if (!plan_bytes) return fail(files.plan + ": " + plan_bytes.error().message);
  auto plan = json::parse(*plan_bytes);
  if (!plan) return fail(files.plan + ": invalid continuity plan");

  auto callers = caller_digests(programs);
  if (!callers) return unexpected(callers.error());
  auto service_digest = program_digest(programs.service);
  if (!service_digest) return unexpected(service_digest.error());
  if (carried_already(*record, *previous, *service_digest, *callers)) {
    remove_copies(files);
    return take_plan_away(files);
  }

  auto replacement = replacement_identities(*previous, *callers);
  if (!replacement) return unexpected(replacement.error());
  auto merged = merge_installation_continuity(kServicePlatform, *previous, *plan, *replacement);
  if (!merged) return unexpected(merged.error());

  auto service = platform::read_file(programs.service, kMaxAnchoredExecutableBytes, platform::Links::refuse);
  if (!service) return fail("the package's program " + programs.service + " cannot be read: " + service.error().sentence());
  if (lower_hex_encode(crypto::sha256(*service)) != *service_digest) {
    return fail("the package's program " + programs.service + " changed while it was read");
  }
  record->serviceSha256 = *service_digest;
  record->executableIdentitiesSha256 = lower_hex_encode(crypto::sha256(*merged));

  remove_copies(files);
  if (auto w = write_carried(files.service, *service, 0755); !w) return w;
  if (auto w = write_carried(files.identities, bytes_of(*merged), 0600); !w) return w;
  const std::string record_text = json::write_text(installation::windows_installation_record_desc(), *record);
  if (auto w = write_carried(files.record, bytes_of(record_text), 0600); !w) return w;
  return put_in_place(files);
}

}  // namespace

Outcome<CarriedOver> carry_installation_over_upgrade(const std::string& folder, const PackagePrograms& programs) {
  const FolderFiles files = files_of(folder);
  // The record's copy is written last, whole: with it there, every copy
  // was, and what is left is to put them in place.
  if (exists(carried(files.record))) {
    if (auto placed = put_in_place(files); !placed) return unexpected(placed.error());
    return CarriedOver::carried;
  }
  auto plan = platform::file_status(files.plan);
  if (!plan) {
    if (plan.error().code == platform::PlatformErrc::not_found) return CarriedOver::nothing_to_carry;
    return fail(files.plan + ": continuity input is missing");
  }
  if (auto carried_over = carry(files, programs); !carried_over) return unexpected(carried_over.error());
  return CarriedOver::carried;
}

}  // namespace quillmarsh::account_service
