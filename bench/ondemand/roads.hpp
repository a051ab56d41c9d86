/*
 * Reads a padded JSON array into a vector of records in one forward pass, with no tree in between.
 * Both readers walk a record's members as the text gives them and choose the field by key, while
 * the small objects inside lists are read by field lookup. The caller lends the parser and the
 * text; strings are copied out, so the returned list depends on neither. No error code is checked
 * here: simdjson's conversions throw on malformed text or a wrong type, and the list built so far
 * is lost.
 */
#pragma once

// The JSON benchmark's records and simdjson's on-demand roads to them, as
// that library's users write them. simdjson builds its on-demand reader for
// one kernel, the one the flags of the file that includes it allow: the
// benchmark includes these roads twice, built for the baseline machine (the
// portable kernel) and, in a library of its own, for the haswell kernel
// (AVX2), which it runs where the processor has it.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_service/records.hpp"

namespace quillmarsh::bench {

// bench/json.cpp fills this by position when it builds its document and its nlohmann and RapidJSON
// records, so swapping two of the strings would still compile and mix up their values.
struct AppInstance {
  std::string appInstanceId;
  std::string applicationId;
  std::string createdAt;
  bool active = false;
};
struct Account {
  std::string deviceAccountId;
  std::optional<std::string> label;
  std::uint64_t revision = 0;
  std::int64_t offset = 0;
  std::vector<std::string> runtimeFamilies;
  std::vector<AppInstance> appInstances;
  std::string updatedAt;
};

// The roads' names in the library built for the haswell kernel.
inline constexpr const char* kHaswellRecords = "qm_ondemand_records_haswell";
// Both names must match the extern "C" functions in haswell_roads.cpp letter for letter, because
// dlsym finds them by text. If either lookup gives null, the benchmark drops both and runs the
// portable roads. The pointer types below must follow those functions' signatures too: the cast
// after dlsym checks nothing.
inline constexpr const char* kHaswellRegistryRecords = "qm_ondemand_registry_records_haswell";
using RecordsRoad = void (*)(const simdjson::padded_string*, std::vector<Account>*);
using RegistryRecordsRoad = void (*)(const simdjson::padded_string*, std::vector<account_service::DeviceAccountRecord>*);

// A key without a branch is skipped, and a missing one leaves its field at the default, so an
// absent label stays nullopt. The Records benchmark compares only the list sizes with the kit's,
// so a forgotten field would not show there.
inline std::vector<Account> ondemand_records(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  std::vector<Account> out;
  auto doc = parser.iterate(text);
  for (simdjson::ondemand::object j : doc.get_array()) {
    Account a;
    for (auto member : j) {
      const std::string_view key = member.unescaped_key();
      auto value = member.value();
      if (key == "deviceAccountId") {
        a.deviceAccountId = std::string_view(value.get_string());
      } else if (key == "label") {
        a.label = std::string(std::string_view(value.get_string()));
      } else if (key == "revision") {
        a.revision = value.get_uint64();
      } else if (key == "offset") {
        // Signed on purpose: the benchmark writes offsets such as -5, which get_uint64 would
        // refuse.
        a.offset = value.get_int64();
      } else if (key == "runtimeFamilies") {
        for (std::string_view f : value.get_array()) a.runtimeFamilies.emplace_back(f);
      } else if (key == "appInstances") {
        for (simdjson::ondemand::object i : value.get_array()) {
          AppInstance x;
          // Lookup goes on from the last field read and wraps round if needed, so another order
          // still works but scans more. Unlike the outer members, a missing field throws here.
          x.appInstanceId = std::string_view(i["appInstanceId"].get_string());
          x.applicationId = std::string_view(i["applicationId"].get_string());
          x.createdAt = std::string_view(i["createdAt"].get_string());
          x.active = i["active"].get_bool();
          a.appInstances.push_back(std::move(x));
        }
      } else if (key == "updatedAt") {
        a.updatedAt = std::string_view(value.get_string());
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// RegistryRecords compares this list with the kit's by value before timing and aborts on a
// difference, so a member added to the record needs its branch here as well.
inline std::vector<account_service::DeviceAccountRecord> ondemand_registry_records(simdjson::ondemand::parser& parser,
                                                                                  const simdjson::padded_string& text) {
  std::vector<account_service::DeviceAccountRecord> out;
  auto doc = parser.iterate(text);
  for (simdjson::ondemand::object j : doc.get_array()) {
    account_service::DeviceAccountRecord r;
    for (auto member : j) {
      const std::string_view key = member.unescaped_key();
      auto value = member.value();
      // The view points into the parser's string buffer, which the next iterate reuses, hence the
      // copy.
      auto text_of = [](auto&& v) { return std::string(std::string_view(v.get_string())); };
      if (key == "contract") {
        r.contract = text_of(value);
      } else if (key == "deviceAccountId") {
        r.deviceAccountId = text_of(value);
      } else if (key == "actorRegistrationId") {
        r.actorRegistrationId = text_of(value);
      } else if (key == "actorAccountSpaceId") {
        r.actorAccountSpaceId = text_of(value);
      } else if (key == "actorAccountSpaceRevision") {
        r.actorAccountSpaceRevision = value.get_uint64();
      } else if (key == "actorEndpointId") {
        r.actorEndpointId = text_of(value);
      } else if (key == "selected") {
        r.selected = value.get_bool();
      } else if (key == "defaultAccount") {
        r.defaultAccount = value.get_bool();
      } else if (key == "display") {
        // Walked by key rather than looked up, so a display without a detail keeps the default
        // instead of throwing.
        for (auto d : value.get_object()) {
          const std::string_view k = d.unescaped_key();
          if (k == "label") {
            r.display.label = text_of(d.value());
          } else if (k == "detail") {
            r.display.detail = text_of(d.value());
          }
        }
      } else if (key == "deviceFamilyId") {
        r.deviceFamilyId = text_of(value);
      } else if (key == "enrollmentHosts") {
        for (simdjson::ondemand::object h : value.get_array()) {
          account_service::EnrollmentHost x;
          x.enrollmentId = text_of(h["enrollmentId"]);
          x.appInstanceId = text_of(h["appInstanceId"]);
          x.state = text_of(h["state"]);
          x.lastValidatedAt = text_of(h["lastValidatedAt"]);
          r.enrollmentHosts.push_back(std::move(x));
        }
      } else if (key == "appInstances") {
        for (simdjson::ondemand::object i : value.get_array()) {
          account_service::AppInstance x;
          x.appInstanceId = text_of(i["appInstanceId"]);
          x.productId = text_of(i["productId"]);
          x.status = text_of(i["status"]);
          x.lastSeenAt = text_of(i["lastSeenAt"]);
          r.appInstances.push_back(std::move(x));
        }
      } else if (key == "alignmentState") {
        r.alignmentState = text_of(value);
      } else if (key == "updatedAt") {
        r.updatedAt = text_of(value);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quillmarsh::bench
