// Reading and checking the protected native credential witness status.

#include "core/security_inventory/protected_credential_status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/record_check_documents.hpp"

namespace quillmarsh::security_inventory {
namespace {

using test_docs::parse;
using test_docs::with;
using test_docs::without;

// Tests the credential witness status first as JSON and then as a struct. The reading tests start
// from two documents, one with just the four required fields and one with all ten, and replace or
// remove one key at a time. The verify tests start from three structs that build on one another,
// from not enrolled to active to revoked, and edit a fresh one for each row. The reader settles
// types and integer range; which optional fields a status needs, and which values they may have,
// is left to the check.
json::Value required_only() {
  return parse(R"({"contractFamily":"actor-protected-native-credential-witness-status","contractVersion":"1",
      "status":"not_enrolled","authorityConfigured":true})");
}

// Has a value for each optional field, so a single one can be set to null or to a bad value while
// the rest stay good.
json::Value active_value() {
  return parse(R"({"contractFamily":"actor-protected-native-credential-witness-status","contractVersion":"1",
      "status":"active","authorityConfigured":true,"credentialRevision":3,"accountSpaceRevision":9,
      "accountSpaceCurrent":true,"securityFloor":7,"tombstoneFloor":0,"witnessedAt":1772359200})");
}

TEST(ProtectedNativeCredentialStatusReading, AcceptedDocuments) {
  auto bare = read_protected_native_credential_status_from_json_value(required_only());
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  // Each operand asks whether the optional holds a value, not what the value is. A stored false or
  // 0 would count as present and fail this.
  EXPECT_FALSE(bare->credentialRevision || bare->accountSpaceRevision || bare->accountSpaceCurrent ||
               bare->securityFloor || bare->tombstoneFloor || bare->witnessedAt);

  auto full = read_protected_native_credential_status_from_json_value(active_value());
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->credentialRevision, 3);
  // Comparing an optional with a plain value also fails when the optional is empty, so presence
  // needs no check of its own.
  EXPECT_EQ(full->accountSpaceCurrent, true);
  EXPECT_EQ(full->witnessedAt, 1772359200);

  auto null_revision =
      read_protected_native_credential_status_from_json_value(with(active_value(), "credentialRevision", "null"));
  ASSERT_TRUE(null_revision.has_value());
  // An explicit null reads as absent, the same result as leaving the key out.
  EXPECT_FALSE(null_revision->credentialRevision.has_value());

  auto negative_floor =
      read_protected_native_credential_status_from_json_value(with(active_value(), "securityFloor", "-3"));
  ASSERT_TRUE(negative_floor.has_value());
  // The reader accepts a negative floor; the check refuses the same -3 further down.
  EXPECT_EQ(negative_floor->securityFloor, -3);

  auto top = read_protected_native_credential_status_from_json_value(
      with(active_value(), "witnessedAt", "9223372036854775807"));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->witnessedAt, INT64_MAX);

  // The array form gives every field, an optional one as null.
  auto array = read_protected_native_credential_status_from_json_value(
      parse(R"(["actor-protected-native-credential-witness-status","1","not_enrolled",true,
                null,null,null,null,null,null])"));
  ASSERT_TRUE(array.has_value()) << array.error().message;
  // Nulls in the six optional places give the same struct as an object that leaves those keys out.
  EXPECT_EQ(*array, *bare);
}

TEST(ProtectedNativeCredentialStatusReading, RefusedDocumentsWithTheirMessages) {
  struct Case {
    const char* what;
    json::Value doc;
    std::string message;
  };
  // Integers must be written as integers: 1.0 and 7e0 are whole numbers but count as floating
  // point, and 7e0 is shown as 7.0 in the message. Too large an integer is an invalid value rather
  // than an invalid type, already at 2^63, one above the accepted maximum. Null is fine for an
  // optional field but not for authorityConfigured. The array form cannot drop its optional
  // places, so four values are refused where four keys would do.
  const std::vector<Case> cases = {
      {"revision 1.0", with(active_value(), "credentialRevision", "1.0"),
       "invalid type: floating point `1.0`, expected i64"},
      {"revision as a string", with(active_value(), "credentialRevision", R"("5")"),
       "invalid type: string \"5\", expected i64"},
      {"witnessedAt 2^64-1", with(active_value(), "witnessedAt", "18446744073709551615"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"witnessedAt 2^63", with(active_value(), "witnessedAt", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a floor with an exponent", with(active_value(), "securityFloor", "7e0"),
       "invalid type: floating point `7.0`, expected i64"},
      {"accountSpaceCurrent as a number", with(active_value(), "accountSpaceCurrent", "1"),
       "invalid type: integer `1`, expected a boolean"},
      {"authorityConfigured as null", with(active_value(), "authorityConfigured", "null"),
       "invalid type: null, expected a boolean"},
      {"no status", without(active_value(), "status"), "missing field `status`"},
      {"no authorityConfigured", without(required_only(), "authorityConfigured"),
       "missing field `authorityConfigured`"},
      {"an unknown key", with(active_value(), "revokedAt", "null"),
       "unknown field `revokedAt`, expected one of `contractFamily`, `contractVersion`, `status`, "
       "`authorityConfigured`, `credentialRevision`, `accountSpaceRevision`, `accountSpaceCurrent`, "
       "`securityFloor`, `tombstoneFloor`, `witnessedAt`"},
      {"array form without the optional places",
       parse(R"(["actor-protected-native-credential-witness-status","1","not_enrolled",true])"),
       "invalid length 4, expected struct ProtectedNativeCredentialStatus with 10 elements"},
      {"a string answer", parse(R"("active")"),
       "invalid type: string \"active\", expected struct ProtectedNativeCredentialStatus"},
  };
  for (const auto& c : cases) {
    auto got = read_protected_native_credential_status_from_json_value(c.doc);
    // Must end the test on failure, because error() has nothing to give after a successful
    // reading.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
}

// The optional fields have to stay empty for this status to pass, so any of them set by a row is a
// reason for refusal.
ProtectedNativeCredentialStatus not_enrolled() {
  return ProtectedNativeCredentialStatus{
      .contractFamily = "actor-protected-native-credential-witness-status",
      .contractVersion = "1",
      .status = "not_enrolled",
      .authorityConfigured = true,
      .credentialRevision = std::nullopt,
      .accountSpaceRevision = std::nullopt,
      .accountSpaceCurrent = std::nullopt,
      .securityFloor = std::nullopt,
      .tombstoneFloor = std::nullopt,
      .witnessedAt = std::nullopt,
  };
}

// Fills in what not_enrolled leaves empty. accountSpaceCurrent is false here and the status still
// passes: it has to be present, not true.
ProtectedNativeCredentialStatus active() {
  auto s = not_enrolled();
  s.status = "active";
  s.credentialRevision = 3;
  s.accountSpaceRevision = 9;
  s.accountSpaceCurrent = false;
  s.securityFloor = 7;
  s.tombstoneFloor = 0;
  s.witnessedAt = 1772359200;
  return s;
}

// Keeps the revisions and the witness time of active and sets both floors to 5, the equal case, so
// that one step down on the tombstone floor is enough to be refused.
ProtectedNativeCredentialStatus revoked() {
  auto s = active();
  s.status = "revoked";
  s.securityFloor = 5;
  s.tombstoneFloor = 5;
  return s;
}

TEST(VerifyProtectedNativeCredentialStatus, Cases) {
  struct Case {
    const char* what;
    // A function rather than a stored struct, so each row builds its own starting value.
    ProtectedNativeCredentialStatus (*base)();
    std::function<void(ProtectedNativeCredentialStatus&)> edit;
    bool accepted;
  };
  // Not enrolled refuses even a false or a 0 in an optional field, since presence is what counts.
  // Active needs revisions and a witness time above 0, a security floor of 0 or more, and a
  // tombstone floor of exactly 0. Revoked needs the tombstone floor at or above the security
  // floor: 5 against 5 and INT64_MAX against 5 pass, 4 against 5 does not. Status names are
  // matched with their case, and the authority must be configured even when nothing is enrolled.
  const Case cases[] = {
      {"not enrolled, nothing else", not_enrolled, [](auto&) {}, true},
      {"not enrolled with accountSpaceCurrent false", not_enrolled, [](auto& s) { s.accountSpaceCurrent = false; },
       false},
      {"not enrolled with tombstoneFloor 0", not_enrolled, [](auto& s) { s.tombstoneFloor = 0; }, false},
      {"not enrolled with a witness time", not_enrolled, [](auto& s) { s.witnessedAt = 1; }, false},
      {"not enrolled without an authority", not_enrolled, [](auto& s) { s.authorityConfigured = false; }, false},
      {"active", active, [](auto&) {}, true},
      {"active with securityFloor 0", active, [](auto& s) { s.securityFloor = 0; }, true},
      {"active with tombstoneFloor 1", active, [](auto& s) { s.tombstoneFloor = 1; }, false},
      {"active without accountSpaceCurrent", active, [](auto& s) { s.accountSpaceCurrent.reset(); }, false},
      {"active without credentialRevision", active, [](auto& s) { s.credentialRevision.reset(); }, false},
      {"active without witnessedAt", active, [](auto& s) { s.witnessedAt.reset(); }, false},
      {"active with witnessedAt 0", active, [](auto& s) { s.witnessedAt = 0; }, false},
      {"active with accountSpaceRevision 0", active, [](auto& s) { s.accountSpaceRevision = 0; }, false},
      {"active with credentialRevision -1", active, [](auto& s) { s.credentialRevision = -1; }, false},
      {"active with a negative securityFloor", active, [](auto& s) { s.securityFloor = -3; }, false},
      {"active without an authority", active, [](auto& s) { s.authorityConfigured = false; }, false},
      {"status Active", active, [](auto& s) { s.status = "Active"; }, false},
      {"status pending", active, [](auto& s) { s.status = "pending"; }, false},
      {"other family", active, [](auto& s) { s.contractFamily = "actor-protected-native-credential-status"; },
       false},
      {"version 2", active, [](auto& s) { s.contractVersion = "2"; }, false},
      {"revoked at its floor", revoked, [](auto&) {}, true},
      {"revoked above its floor", revoked, [](auto& s) { s.tombstoneFloor = INT64_MAX; }, true},
      {"revoked below its floor", revoked, [](auto& s) { s.tombstoneFloor = 4; }, false},
      {"revoked with both floors 0", revoked,
       [](auto& s) {
         // With both floors at 0 the tombstone floor still reaches the security floor, so this
         // refusal shows a separate rule: a revoked credential needs a tombstone floor above 0.
         s.securityFloor = 0;
         s.tombstoneFloor = 0;
       },
       false},
      {"revoked with a negative securityFloor", revoked, [](auto& s) { s.securityFloor = -1; }, false},
  };
  for (const auto& c : cases) {
    auto s = c.base();
    // The edit changes the local copy, so one row cannot affect the next.
    c.edit(s);
    EXPECT_EQ(verify_protected_native_credential_status(s), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace quillmarsh::security_inventory
