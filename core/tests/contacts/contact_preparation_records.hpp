#pragma once

// A subject's contact authority as the preparation tests and the
// exchange-answers fuzz target hold it: a controller enrolled into a
// credential store under a fixed clock and a counting random source, and
// the public record the actor service answers with for its first set. The
// same steps give the same controller and set every time, so the fuzz seed
// maker and the target agree on them without keeping a copy.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_preparation.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::contacts::testing {

inline constexpr std::int64_t kPreparedAt = 1'800'000'000;
inline constexpr std::string_view kPrincipal = "prn_1";
inline constexpr std::string_view kSubject = "subject-1";
inline const ContactScope kPreparedScope{"public", "home", "lane-1", std::nullopt};

inline std::vector<ContactPointInput> contact_points(std::string id = "p1") {
  return {{std::move(id), "actor-1", "https://one.example", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
}

// Fills every draw with one byte value, the next draw with the next.
inline crypto::FillRandom counting_random() {
  auto next = std::make_shared<std::uint8_t>(1);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = *next;
    ++*next;
  };
}

// The public record of a prepared request's set, as the actor answers it.
inline json::Value public_record_of(const json::Value& request, bool disabled = false) {
  return json::Value(json::Value::Object{{"disabled", disabled}, {"set", *request.find("set")}});
}

// A store and the environment the preparations run in; `enroll` creates
// the controller in the store and gives the enroll request.
struct HeldContactAuthority {
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{UtcTime::from_unix_seconds(kPreparedAt)};
  ContactPreparationEnvironment environment{&clock, counting_random()};

  Outcome<json::Value> enroll() {
    const auto points = contact_points();
    return prepare_contact_enroll(store, kPrincipal, kSubject, kPreparedScope, points, kPreparedAt + 3600,
                                  environment);
  }
};

}  // namespace quillmarsh::contacts::testing
