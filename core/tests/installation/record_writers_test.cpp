// The host-presence records go out in their exact form (hand-written golden
// texts: every member, in the listed order, no white space), and a record
// that may be null is read as none or through its own reader.

#include "core/installation/record_writers.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace quillmarsh::installation {
namespace {

// The expected texts are compared byte for byte, so reordering members, adding a space or leaving
// one out fails here even where the JSON would mean the same. Anything that hashes or signs such
// text depends on that exactness.
TEST(HostPresenceWriters, CompactTextInTheListedOrder) {
  EXPECT_EQ(keystead_host_presence_enrollment_proof_json({.algorithm = "ES256", .signature = "c2ln"}),
            R"({"algorithm":"ES256","signature":"c2ln"})");
  const as::FirstNativeKeysteadHostKey key{
      .algorithm = "ES256", .custodyClass = "hardware", .publicKey = "cHVi", .userPresenceRequired = true};
  // The boolean goes out as a bare true, without quotes.
  EXPECT_EQ(first_native_keystead_host_key_json(key),
            R"({"algorithm":"ES256","custodyClass":"hardware","publicKey":"cHVi","userPresenceRequired":true})");
  // The digest value holds a quote and a line feed, and both must come out escaped. In the raw
  // literal, \" and \n are two characters each, exactly as they appear in the JSON.
  EXPECT_EQ(first_native_keystead_host_user_presence_evidence_json({.evidenceDigest = "ab\"\n", .provider = "tpm"}),
            R"({"evidenceDigest":"ab\"\n","provider":"tpm"})");
  // Uses false for the flag to show that a false member is still written and not left out.
  EXPECT_EQ(keystead_host_presence_key_enrollment_json({.algorithm = "ES256",
                                                        .contractFamily = "family",
                                                        .contractVersion = "v1",
                                                        .custodyClass = "hardware",
                                                        .provider = "tpm",
                                                        .publicKey = "cHVi",
                                                        .userAuthenticationRequired = false}),
            R"({"algorithm":"ES256","contractFamily":"family","contractVersion":"v1","custodyClass":"hardware",)"
            R"("provider":"tpm","publicKey":"cHVi","userAuthenticationRequired":false})");
  // The order here is not alphabetical: contract comes before assuranceScope, and platform before
  // applicationId. A writer that sorted its keys would pass the checks above and fail this one.
  EXPECT_EQ(desktop_keystead_host_presence_policy_evidence_json({.contract = "c",
                                                                 .assuranceScope = "s",
                                                                 .platform = "windows",
                                                                 .applicationId = "app",
                                                                 .appInstanceId = "inst",
                                                                 .challengeRef = "ref",
                                                                 .challengeSha256 = "d1",
                                                                 .installationPublicKeySha256 = "d2",
                                                                 .presencePublicKeySha256 = "d3",
                                                                 .custodyMechanism = "m1",
                                                                 .userPresenceMechanism = "m2"}),
            R"({"contract":"c","assuranceScope":"s","platform":"windows","applicationId":"app",)"
            R"("appInstanceId":"inst","challengeRef":"ref","challengeSha256":"d1",)"
            R"("installationPublicKeySha256":"d2","presencePublicKeySha256":"d3","custodyMechanism":"m1",)"
            R"("userPresenceMechanism":"m2"})");
}

TEST(HostPresenceWriters, ValuesNestTheirRecords) {
  // The braces value-initialise the record, so the strings that are not set below are empty. They
  // still appear in the output as "", which shows that empty members are kept.
  as::FirstNativeKeysteadHostUserPresenceAssertion assertion{};
  assertion.contract = "c";
  assertion.hostKey = {.algorithm = "ES256", .custodyClass = "hardware", .publicKey = "cHVi",
                       .userPresenceRequired = true};
  assertion.proof = {.algorithm = "ES256", .publicKey = "cHVi", .signature = "c2ln"};
  assertion.userPresenceEvidence = {.evidenceDigest = "d", .provider = "tpm"};
  // Builds a JSON value first and turns it into text separately. The nested records take their
  // place among the plain members, so hostKey stands between expiresAt and issuedAt.
  const json::Value value = first_native_keystead_host_user_presence_assertion_value(assertion);
  EXPECT_EQ(json::write_compact(value),
            R"({"activationIntent":"","actorRealm":"","actorRegistrationId":"","appInstanceId":"",)"
            R"("applicationId":"","contract":"c","expiresAt":"",)"
            R"("hostKey":{"algorithm":"ES256","custodyClass":"hardware","publicKey":"cHVi","userPresenceRequired":true},)"
            R"("issuedAt":"","platform":"","presenceNonce":"","principalId":"",)"
            R"("proof":{"algorithm":"ES256","publicKey":"cHVi","signature":"c2ln"},"requestBodySha256":"",)"
            R"("userPresenceEvidence":{"evidenceDigest":"d","provider":"tpm"}})");
  // find returns a pointer that is null when the member is missing. The assertion ends the test
  // before the next line dereferences it.
  ASSERT_NE(value.find("hostKey"), nullptr);
  // Each nested record is also converted on its own and compared with the part inside the
  // assertion, so the standalone and nested forms cannot drift apart.
  EXPECT_EQ(first_native_keystead_host_key_value(assertion.hostKey), *value.find("hostKey"));
  EXPECT_EQ(first_native_keystead_host_presence_proof_value(assertion.proof), *value.find("proof"));
  EXPECT_EQ(first_native_keystead_host_user_presence_evidence_value(assertion.userPresenceEvidence),
            *value.find("userPresenceEvidence"));
}

TEST(OptionalRecordReader, NullIsNoneAnythingElseIsTheRecord) {
  // The record has null members of its own, contextId and currentSetDigest. They must not make the
  // reader take the whole record as absent.
  const std::string binding =
      R"({"operation":"replace","principalId":"prn","subjectId":"sub",)"
      R"("scope":{"kind":"k","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":null},)"
      R"("controllerPublicKey":"pk","proposedSetDigest":"d1","proposedRevision":2,"currentSetDigest":null,)"
      R"("currentRevision":1,"platform":"windows","requestDigest":"d2"})";
  // White space may stand before or after the null, line breaks and tabs included.
  for (std::string_view none : {"null", "  \n\tnull", "null \n"}) {
    auto read = read_optional_contact_point_mutation_binding(none);
    ASSERT_TRUE(read) << none;
    // The read succeeded and holds no record, which is different from a failed read.
    EXPECT_FALSE(*read);
  }
  auto read = read_optional_contact_point_mutation_binding("\n " + binding);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  // The binding has proposedRevision 2 and currentRevision 1, so a mix-up of the two members would
  // show here.
  EXPECT_EQ((*read)->proposedRevision, 2);

  // The rows follow the reader inwards. "nul" is a cut-off null and "null x" has text after a
  // complete one. "true" is not null, so it goes to the record's reader, which reports the wrong
  // type. The last row is an object with operation present, and the next member, principalId, is
  // the one reported missing.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"nul", "EOF while parsing a value"},
      {"null x", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct ContactPointMutationIntentBinding"},
      {R"({"operation":"replace"})", "missing field `principalId`"},
  };
  for (const auto& c : refused) {
    auto bad = read_optional_contact_point_mutation_binding(c.text);
    ASSERT_FALSE(bad) << c.text;
    // The whole message is compared, so its wording, including the record's type name, is part of
    // what callers can rely on.
    EXPECT_EQ(bad.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace quillmarsh::installation
