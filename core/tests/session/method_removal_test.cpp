// The removal challenge's verification, case by case: each row changes one
// thing of a well-formed challenge and shows whether it still passes.

#include "core/session/method_removal.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::session {
namespace {

// Milliseconds since the Unix epoch. The payload times below are offsets from this value, but the
// record's expiry texts are written out by hand against it: kNow + 60'000 is 08:01:00. Moving kNow
// means rewriting those texts too.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
// The sentence for a challenge that could be read but breaks a rule. It is compared whole, so its
// wording is pinned here; an unreadable challenge gets the reader's message instead.
constexpr std::string_view kRemovalRefused = "runtime returned an invalid or mismatched public contract";

// Builds the ten claims for both sides, the token payload and the claims the caller expects. They
// therefore agree until a case changes one side, and a refusal can be put down to that change.
json::Value::Object claims_for(std::string_view method) {
  return {
      {"method", json::Value(method)},
      {"principalId", json::Value("prn_0001")},
      {"deviceId", json::Value("device_0001")},
      {"applicationId", json::Value("com.tarnwick.desktop.quillmarsh")},
      {"appInstanceId", json::Value("inst-0001")},
      {"publicKey", json::Value("p256:x963:BASE64KEY")},
      {"platform", json::Value("windows")},
      {"signerIdentity", json::Value("CN=Tarnwick")},
      {"userauthOrigin", json::Value("https://userauth.example")},
      {"actorRealm", json::Value("realm-0001")},
  };
}

// A challenge as the service builds it; `spoil` changes the record or the
// token payload before the token is encoded.
struct Built {
  // Members of the outer record. encode() fills in challengeId and proofMessage when they are
  // absent, so a case that sets its own keeps it.
  json::Value::Object challenge;
  json::Value::Object payload;
  // The third part of the token. 43 characters pass; the refusal cases try 42, 44 and a character
  // outside the base64url alphabet.
  std::string tag = std::string(43, 'T');
  std::string prefix = "dnmr1";
};

// Takes its argument by value, so filling in members and moving the record out leave the caller's
// Built untouched. Cases rely on that when they encode once to learn the id and are encoded again
// by verify().
json::Value encode(Built built) {
  const std::string id = built.prefix + "." + base64url_encode(json::write_compact(json::Value(built.payload))) + "." +
                         built.tag;
  if (built.challenge.find("challengeId") == built.challenge.end()) {
    built.challenge.emplace("challengeId", json::Value(id));
  }
  // The message is made from the id just built, so a changed prefix, tag or payload still comes
  // with a matching proof. Without this such a case would be refused for its proof and would show
  // nothing about the change itself.
  if (built.challenge.find("proofMessage") == built.challenge.end()) {
    built.challenge.emplace("proofMessage", json::Value(format_method_removal_message(id)));
  }
  return json::Value(std::move(built.challenge));
}

// The starting point of the cases. Five members added to the ten claims give the 15 the payload
// must have, which is why the cases with 14 and 16 fail. The token was issued 1000 ms before kNow
// and expires 60,000 ms after it, a lifetime of 61,000 ms.
Built well_formed(std::string_view method = "email") {
  Built b;
  b.payload = claims_for(method);
  b.payload.emplace("userId", json::Value(std::uint64_t{7}));
  b.payload.emplace("credentialId", json::Value("dnc_credential-1"));
  b.payload.emplace("nonce", json::Value(std::string(43, 'n')));
  b.payload.emplace("issuedAt", json::Value(static_cast<std::uint64_t>(kNow - 1000)));
  b.payload.emplace("expiresAt", json::Value(static_cast<std::uint64_t>(kNow + 60'000)));
  // The expiry is given twice, as a number in the payload and as text here, and both must name the
  // same instant. A case that moves one has to move the other unless the disagreement is what it
  // tests.
  b.challenge = {
      {"contract", json::Value(kMethodRemovalContract)},
      {"method", json::Value(method)},
      {"expiresAt", json::Value("2027-01-15T08:01:00.000Z")},
      {"requestMethod", json::Value("POST")},
      {"requestPath", json::Value(kMethodRemovalPath)},
      {"existingSessionsRevoked", json::Value(false)},
  };
  return b;
}

// Encodes the challenge and checks it against unchanged claims for the method, so changes made to
// the payload's claims show up as a mismatch.
Result<VerifiedRemovalChallenge, services::CoreError> verify(const Built& built, std::string_view method = "email",
                                                            std::int64_t now = kNow) {
  return verify_method_removal_challenge(encode(built), json::Value(claims_for(method)), now);
}

TEST(MethodRemovalChallenge, WellFormedChallengeGivesItsThreeTexts) {
  auto verified = verify(well_formed());
  ASSERT_TRUE(verified) << verified.error().sentence();
  EXPECT_EQ(verified->method, "email");
  EXPECT_EQ(verified->expiresAt, "2027-01-15T08:01:00.000Z");
  EXPECT_TRUE(verified->challengeId.starts_with("dnmr1."));
  // The kept challenge passes again as long as it has not expired.
  EXPECT_TRUE(verify_method_removal_challenge(rebuild_method_removal_challenge(*verified),
                                              json::Value(claims_for("email")), kNow + 59'999));
  // The expiry instant itself is already too late: 59,999 ms after kNow passes and 60,000 ms does
  // not.
  EXPECT_FALSE(verify_method_removal_challenge(rebuild_method_removal_challenge(*verified),
                                               json::Value(claims_for("email")), kNow + 60'000));
}

TEST(MethodRemovalChallenge, ProofMessageIsFourLines) {
  EXPECT_EQ(format_method_removal_message("dnmr1.x.y"),
            "quillmarsh.userauth.native-method-removal.v1\nPOST\n/api/account/sign-in-methods/native-remove\n"
            "dnmr1.x.y\n");
  // Counts the lines and their line feeds: contract 44, POST 4, path 42, the id 2, with four line
  // feeds, 96 in all. The last line feed is part of the message.
  EXPECT_EQ(format_method_removal_message("id").size(), 44u + 1 + 4 + 1 + 42 + 1 + 2 + 1);
}

TEST(MethodRemovalChallenge, EveryMethodNameIsExact) {
  for (std::string_view method : {"email", "google", "github", "discord", "facebook", "azure-ad"}) {
    EXPECT_TRUE(verify(well_formed(method), method)) << method;
  }
  // The name is put into record, payload and claims alike, so nothing disagrees and the refusal
  // comes from the name itself.
  for (std::string_view method : {"Email", "EMAIL", "azure_ad", "apple"}) {
    auto result = verify(well_formed(method), method);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().sentence(), kRemovalRefused);
  }
}

TEST(MethodRemovalChallenge, RefusalsOneChangeAtATime) {
  using Change = std::function<void(Built&)>;
  // Captures by copy because the Change outlives this call. Numbers go in unsigned, as in
  // well_formed(); the userId case passes 2^53, one more than the largest value allowed.
  auto payload_number = [](const char* key, std::uint64_t value) {
    return Change([=](Built& b) { b.payload.insert_or_assign(key, json::Value(value)); });
  };
  // Replaces a member or adds a new one, so the same helper serves the changed claims and the
  // sixteenth member.
  auto payload_value = [](const char* key, json::Value value) {
    return Change([=](Built& b) { b.payload.insert_or_assign(key, value); });
  };
  auto record_value = [](const char* key, json::Value value) {
    return Change([=](Built& b) { b.challenge.insert_or_assign(key, value); });
  };
  const std::vector<std::pair<std::string, Change>> cases = {
      {"sessions revoked", record_value("existingSessionsRevoked", json::Value(true))},
      {"other contract", record_value("contract", json::Value("quillmarsh.userauth.native-method-removal.v2"))},
      {"GET", record_value("requestMethod", json::Value("GET"))},
      {"other path", record_value("requestPath", json::Value("/api/account/sign-in-methods/remove"))},
      {"proof without final line feed",
       [](Built& b) {
         // Learns the id that verify() will build later. The payload, prefix and tag are not
         // touched afterwards, so both encodings give the same id and the proof differs from the
         // expected one by a single character.
         auto id = encode(b).find("challengeId")->as_string();
         auto message = format_method_removal_message(id);
         message.pop_back();
         b.challenge.insert_or_assign("proofMessage", json::Value(message));
       }},
      {"proof with carriage returns",
       [](Built& b) {
         auto id = encode(b).find("challengeId")->as_string();
         auto message = format_method_removal_message(id);
         // Offset 44 is the end of the contract line, just before its line feed, so the first line
         // ends in a carriage return and a line feed.
         message.insert(44, "\r");
         b.challenge.insert_or_assign("proofMessage", json::Value(message));
       }},
      {"tag of 42", [](Built& b) { b.tag = std::string(42, 'T'); }},
      {"tag of 44", [](Built& b) { b.tag = std::string(44, 'T'); }},
      {"tag with +", [](Built& b) { b.tag = std::string(42, 'T') + "+"; }},
      {"other prefix", [](Built& b) { b.prefix = "dnmr2"; }},
      {"four parts", [](Built& b) { b.tag = std::string(43, 'T') + ".x"; }},
      {"14 payload members", [](Built& b) { b.payload.erase("nonce"); }},
      {"16 payload members", payload_value("extra", json::Value("x"))},
      {"claim differs", payload_value("deviceId", json::Value("device_0002"))},
      {"userId 0", payload_number("userId", 0)},
      {"userId above 2^53-1", payload_number("userId", 9'007'199'254'740'992ULL)},
      {"issuedAt fractional", payload_value("issuedAt", json::Value(1.0))},
      {"issuedAt negative", payload_value("issuedAt", json::Value(std::int64_t{-1}))},
      {"issuedAt 5001 ms ahead", payload_number("issuedAt", kNow + 5001)},
      {"expired now", [](Built& b) {
         // Both forms of the expiry move to kNow together. Were one left behind, the case would be
         // refused for the disagreement and not for having expired.
         b.payload.insert_or_assign("expiresAt", json::Value(static_cast<std::uint64_t>(kNow)));
         b.challenge.insert_or_assign("expiresAt", json::Value("2027-01-15T08:00:00.000Z"));
       }},
      {"lifetime 120001 ms", [](Built& b) {
         // issuedAt becomes kNow - 60,001 while expiresAt stays at kNow + 60,000, which makes
         // 120,001 ms, one more than allowed.
         b.payload.insert_or_assign("issuedAt", json::Value(static_cast<std::uint64_t>(kNow + 60'000 - 120'001)));
       }},
      {"credential id without rest", payload_value("credentialId", json::Value("dnc_"))},
      {"credential id of 129", payload_value("credentialId", json::Value("dnc_" + std::string(129, 'c')))},
      {"credential id other prefix", payload_value("credentialId", json::Value("cred_1"))},
      {"nonce of 42", payload_value("nonce", json::Value(std::string(42, 'n')))},
      {"expiry text another instant", record_value("expiresAt", json::Value("2027-01-15T08:01:00.001Z"))},
      {"expiry text unreadable", record_value("expiresAt", json::Value("tomorrow"))},
  };
  for (const auto& [name, change] : cases) {
    // A fresh challenge for each row, so changes never add up.
    auto built = well_formed();
    change(built);
    auto result = verify(built);
    // Must stop here on a pass, since the next line reads an error that would not exist.
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().sentence(), kRemovalRefused) << name;
  }
}

TEST(MethodRemovalChallenge, BoundariesThatPass) {
  using Change = std::function<void(Built&)>;
  // The accepted side of the limits above. In the last two rows 09:01:00+01:00 is 08:01:00Z, and
  // .000456 is cut to .000, whereas .001 in the refusal table is another instant.
  const std::vector<std::pair<std::string, Change>> cases = {
      {"issuedAt exactly 5000 ms ahead", [](Built& b) {
         b.payload.insert_or_assign("issuedAt", json::Value(static_cast<std::uint64_t>(kNow + 5000)));
       }},
      {"lifetime exactly 120000 ms", [](Built& b) {
         b.payload.insert_or_assign("issuedAt", json::Value(static_cast<std::uint64_t>(kNow + 60'000 - 120'000)));
       }},
      {"credential id of 128", [](Built& b) {
         // The limit of 128 counts what follows the prefix, so the whole value is 132 characters
         // long.
         b.payload.insert_or_assign("credentialId", json::Value("dnc_" + std::string(128, 'c')));
       }},
      {"offset expiry of the same instant",
       [](Built& b) { b.challenge.insert_or_assign("expiresAt", json::Value("2027-01-15T09:01:00+01:00")); }},
      {"sub-millisecond digits dropped",
       [](Built& b) { b.challenge.insert_or_assign("expiresAt", json::Value("2027-01-15T08:01:00.000456Z")); }},
  };
  for (const auto& [name, change] : cases) {
    auto built = well_formed();
    change(built);
    auto result = verify(built);
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().sentence());
  }
}

TEST(MethodRemovalChallenge, UnreadableChallengesCarryTheReadersMessage) {
  auto built = well_formed();
  // An extra key in the outer record stops the reader before any rule is checked, hence another
  // kind of error than kRemovalRefused. The sentence names the key.
  built.challenge.emplace("sixth", json::Value("x"));
  auto result = verify(built);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), services::CoreErrorKind::ActorContractInvalid);
  EXPECT_TRUE(result.error().sentence().starts_with("actor-hub returned an invalid public contract: unknown field `sixth`"))
      << result.error().sentence();

  // A token whose payload is not JSON.
  const std::string id = "dnmr1." + base64url_encode(std::string("not json")) + "." + std::string(43, 'T');
  // Id and proof are set by hand around the unreadable payload and agree with each other, which
  // leaves the payload as the thing that is wrong.
  json::Value::Object challenge = well_formed().challenge;
  challenge.insert_or_assign("challengeId", json::Value(id));
  challenge.insert_or_assign("proofMessage", json::Value(format_method_removal_message(id)));
  auto unparsable = verify_method_removal_challenge(json::Value(challenge), json::Value(claims_for("email")), kNow);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), services::CoreErrorKind::ActorContractInvalid);
}

TEST(MethodRemovalChallenge, PayloadEncodingMustBeCanonical) {
  auto built = well_formed();
  const std::string payload = base64url_encode(json::write_compact(json::Value(built.payload)));
  // Two spellings outside unpadded base64url: one with padding added, one whose last character is
  // a slash, which that alphabet does not have.
  for (const std::string& text : {payload + "=", payload.substr(0, payload.size() - 1) + "/"}) {
    const std::string id = "dnmr1." + text + "." + std::string(43, 'T');
    json::Value::Object challenge = built.challenge;
    challenge.insert_or_assign("challengeId", json::Value(id));
    challenge.insert_or_assign("proofMessage", json::Value(format_method_removal_message(id)));
    EXPECT_FALSE(verify_method_removal_challenge(json::Value(challenge), json::Value(claims_for("email")), kNow))
        << text;
  }
  // Over 8192 bytes in all.
  json::Value::Object challenge = built.challenge;
  // 6 + 8150 + 1 + 43 gives 8200 characters, 8 over the limit.
  const std::string long_id = "dnmr1." + std::string(8150, 'A') + "." + std::string(43, 'T');
  challenge.insert_or_assign("challengeId", json::Value(long_id));
  challenge.insert_or_assign("proofMessage", json::Value(format_method_removal_message(long_id)));
  EXPECT_FALSE(verify_method_removal_challenge(json::Value(challenge), json::Value(claims_for("email")), kNow));
}

TEST(MethodRemovalChallenge, ClaimsMustBeTenNonEmptyTexts) {
  auto built = well_formed();
  auto nine = claims_for("email");
  // The payload keeps all ten claims; the caller's side is the one that is short.
  nine.erase("actorRealm");
  EXPECT_FALSE(verify_method_removal_challenge(encode(built), json::Value(nine), kNow));
  auto empty = claims_for("email");
  empty.insert_or_assign("deviceId", json::Value(""));
  // The payload is emptied as well, so the two sides match and the refusal is for the empty text.
  built.payload.insert_or_assign("deviceId", json::Value(""));
  EXPECT_FALSE(verify_method_removal_challenge(encode(built), json::Value(empty), kNow));
}

TEST(MethodRemovalReceipt, OnlyTheExactThreeMembers) {
  auto receipt = [](json::Value::Object members) { return json::Value(std::move(members)); };
  // The one accepted receipt. The three after it each differ from it in one point: sessions
  // revoked, a fourth member, a method other than the one asked about.
  EXPECT_TRUE(is_method_removal_receipt(
      receipt({{"state", json::Value("removed")}, {"method", json::Value("email")},
               {"existingSessionsRevoked", json::Value(false)}}),
      "email"));
  EXPECT_FALSE(is_method_removal_receipt(
      receipt({{"state", json::Value("removed")}, {"method", json::Value("email")},
               {"existingSessionsRevoked", json::Value(true)}}),
      "email"));
  EXPECT_FALSE(is_method_removal_receipt(
      receipt({{"state", json::Value("removed")}, {"method", json::Value("email")},
               {"existingSessionsRevoked", json::Value(false)}, {"more", json::Value(1)}}),
      "email"));
  EXPECT_FALSE(is_method_removal_receipt(
      receipt({{"state", json::Value("removed")}, {"method", json::Value("google")},
               {"existingSessionsRevoked", json::Value(false)}}),
      "email"));
}

}  // namespace
}  // namespace quillmarsh::session
