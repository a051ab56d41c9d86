// The signed contact-point set: canonical bytes independent of key order,
// the built set checked back, every rule of a set read from the actor
// service, the digest over the contents and the signature under the
// controller held here.

#include "core/contacts/contact_point_set.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Builds signed contact-point sets with a fixed controller and clock, then checks that good ones
// verify and altered ones fail with the expected message. Most tests start from signed_set(),
// change the JSON in place and pass it to a verifier. The digest covers the set without its digest
// and signature, and the signature covers the digest, so an edit to the contents makes both stale.
// redigested() renews the digest alone, which suffices for verify_contact_point_set because that
// check does not need the controller's key.
constexpr std::int64_t kSetNow = 1'800'000'000;
// Lower-case hex matters here: the same anchor with capital C is one of the rejected cases below.
const std::string kAnchor = "sha256:" + std::string(64, 'c');

// The fill byte is repeated into a 32 byte seed, so 7 and 8 give controllers that differ in their
// key and in nothing else.
ControllerRecord set_controller(std::uint8_t fill = 7) {
  std::vector<std::uint8_t> seed(32, fill);
  return ControllerRecord{std::string(kControllerRecordContract),
                          "sha256:" + std::string(64, 'a'),
                          "subject-1",
                          ContactScope{"public", "home", "lane-1", std::nullopt},
                          kAnchor,
                          1,
                          SecretString(base64_encode(std::span<const std::uint8_t>(seed)))};
}

std::vector<ContactPointInput> set_points() {
  return {{"p1", "actor-1", "https://one.example", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
          {"p2", "actor-2", "https://two.example:8443", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="}};
}

class ContactPointSet : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If
  // signing fails, the caller gets a null Value after the recorded failure.
  Value signed_set(std::int64_t revision = 1, std::optional<std::string> previous = std::nullopt,
                   std::int64_t expires = kSetNow + 3600) {
    const auto pts = set_points();
    auto set = sign_contact_point_set(set_controller(), "subject-1", set_controller().scope, revision, previous, pts,
                                      expires, clock_);
    EXPECT_TRUE(set) << (set ? "" : set.error().message);
    return set ? *set : Value();
  }
  // The set with its digest recomputed after an edit, so that the rule under
  // test is the one that fails.
  static Value redigested(Value set) {
    // Both fields are removed from a copy before hashing, since neither is part of the digested
    // contents. The old signature stays in the returned set.
    Value copy = set;
    copy.as_object().erase("digest");
    copy.as_object().erase("signature");
    set.as_object()["digest"] = contact_domain_digest(kSetDigestDomain, *canonical_contact_bytes(copy));
    return set;
  }
  ManualClock clock_{UtcTime::from_unix_seconds(kSetNow)};
};

TEST_F(ContactPointSet, CanonicalBytesIgnoreKeyOrder) {
  auto a = json::parse(R"({"b":[{"z":1,"a":"/\u00e9"}],"a":null,"ab":-2})");
  auto b = json::parse(R"({"ab":-2,"a":null,"b":[{"a":"/\u00e9","z":1}]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*canonical_contact_bytes(*a), *canonical_contact_bytes(*b));
  // Keys come out sorted at each level, without spaces; the slash stays bare and the escaped
  // e-acute becomes its two UTF-8 bytes.
  EXPECT_EQ(*canonical_contact_bytes(*a), "{\"a\":null,\"ab\":-2,\"b\":[{\"a\":\"/\xC3\xA9\",\"z\":1}]}");
  // The domain and the data are hashed back to back.
  EXPECT_EQ(contact_domain_digest("ab", "c"), contact_domain_digest("a", "bc"));
  EXPECT_TRUE(is_sha256_digest_text(contact_domain_digest(kSetDigestDomain, "x")));
}

TEST_F(ContactPointSet, ABuiltSetChecksAndIsSignedByTheController) {
  const auto set = signed_set();
  EXPECT_EQ(set.find("issuedAt")->as_unsigned(), static_cast<std::uint64_t>(kSetNow));
  // A first set still carries the previousDigest key, with null as its value; leaving the key out
  // is an error.
  EXPECT_TRUE(set.find("previousDigest")->is_null());
  // An Ed25519 signature has 64 bytes, which base64 turns into 22 groups of 4 characters, padding
  // included.
  EXPECT_EQ(set.find("signature")->as_string().size(), 88u);
  EXPECT_TRUE(verify_contact_point_set(set));
  EXPECT_TRUE(verify_contact_point_set_signature(set, set_controller().seedBase64));
  EXPECT_EQ(verify_contact_point_set_signature(set, set_controller(8).seedBase64).error().message,
            kCurrentSetSignatureInvalid);
  // This text is valid base64 but decodes to 3 bytes, too few for a seed. That is reported as a
  // missing controller, not as a bad signature.
  EXPECT_EQ(verify_contact_point_set_signature(set, SecretString("AAAA")).error().message, kControllerUnavailable);

  // The public key the controller gives verifies the signature on its own.
  auto public_key = contact_controller_public_key(set_controller().seedBase64);
  ASSERT_TRUE(public_key);
  auto key = crypto::Ed25519PublicKey::from_bytes(*base64_decode(*public_key));
  ASSERT_TRUE(key);
  // The signed message is the signature domain followed by the digest as text, prefix included,
  // not the raw hash bytes or the set itself.
  const std::string message = std::string(kSetSignatureDomain) + set.find("digest")->as_string();
  EXPECT_TRUE(key->verify(crypto::as_bytes(message), *base64_decode(set.find("signature")->as_string())));
}

TEST_F(ContactPointSet, ExpiryMustLieWithinThirtyDays) {
  const auto pts = set_points();
  // Expiring now, a second ago, or one second past the limit is refused. The exact limit is
  // accepted further down, so the upper bound is inclusive and the lower one is not.
  for (std::int64_t ahead : {std::int64_t{0}, std::int64_t{-1}, kMaxSetLifetimeSeconds + 1}) {
    auto set = sign_contact_point_set(set_controller(), "subject-1", set_controller().scope, 1, std::nullopt, pts,
                                      kSetNow + ahead, clock_);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, kExpiryWithin30Days);
  }
  EXPECT_TRUE(sign_contact_point_set(set_controller(), "subject-1", set_controller().scope, 1, std::nullopt, pts,
                                     kSetNow + kMaxSetLifetimeSeconds, clock_));
  auto broken = set_controller();
  // The expiry of 60 seconds is valid, which leaves the unreadable seed as the sole reason for the
  // error.
  broken.seedBase64 = SecretString("not base64");
  EXPECT_EQ(sign_contact_point_set(broken, "subject-1", broken.scope, 1, std::nullopt, pts, kSetNow + 60, clock_)
                .error()
                .message,
            kControllerUnavailable);
}

TEST_F(ContactPointSet, EachRuleOfASetReadBack) {
  using Edit = std::function<void(Value::Object&)>;
  const std::string other_digest = "sha256:" + std::string(64, 'd');
  struct Case {
    const char* name;
    Edit edit;
    std::string_view error;
    // False for the cases about the digest itself, where recomputing it would undo the fault being
    // tested.
    bool redigest = true;
  };
  const Case cases[] = {
      {"fourteenth key", [](Value::Object& s) { s["extra"] = 1; }, kInvalidContactResponse},
      {"previousDigest left out", [](Value::Object& s) { s.erase("previousDigest"); }, kInvalidContactResponse},
      {"scope not a scope", [](Value::Object& s) { s["scope"] = "public"; }, kInvalidPublicContactScope},
      {"bad scope kind",
       [](Value::Object& s) { s["scope"].as_object()["kind"] = "Public"; }, kInvalidContactScope},
      {"subject not text", [](Value::Object& s) { s["subjectId"] = 5; }, kBoundedIdRequired},
      {"points not a list", [](Value::Object& s) { s["points"] = Value::Object{}; }, kInvalidPublicContactPoints},
      {"point missing a key", [](Value::Object& s) { s["points"].as_array()[0].as_object().erase("actorRef"); },
       kInvalidPublicContactPoints},
      {"point origin", [](Value::Object& s) { s["points"].as_array()[0].as_object()["baseUrl"] = "https://a.example/"; },
       kCanonicalOriginRequired},
      {"signature not base64", [](Value::Object& s) { s["signature"] = "!!"; }, kInvalidPublicContactSignature},
      {"short signature", [](Value::Object& s) { s["signature"] = "AAAA"; }, kInvalidPublicContactSet},
      {"family with dots", [](Value::Object& s) { s["contractFamily"] = "quillmarsh.contact-point-set"; },
       kInvalidPublicContactSet},
      {"version as number", [](Value::Object& s) { s["contractVersion"] = 1; }, kInvalidPublicContactSet},
      {"revision 1 with a predecessor",
       [other_digest](Value::Object& s) { s["previousDigest"] = other_digest; }, kInvalidPublicContactSet},
      {"revision 2 without one", [](Value::Object& s) { s["revision"] = 2; }, kInvalidPublicContactSet},
      {"revision as float", [](Value::Object& s) { s["revision"] = 1.0; }, kInvalidPublicContactSet},
      {"epoch 0", [](Value::Object& s) { s["authorityEpoch"] = 0; }, kInvalidPublicContactSet},
      {"upper-case anchor", [](Value::Object& s) { s["anchorRef"] = "sha256:" + std::string(64, 'C'); },
       kInvalidPublicContactSet},
      {"lifetime one second over",
       [](Value::Object& s) { s["expiresAt"] = static_cast<std::uint64_t>(kSetNow + kMaxSetLifetimeSeconds + 1); },
       kInvalidPublicContactSet},
      {"expiry equals issue", [](Value::Object& s) { s["expiresAt"] = static_cast<std::uint64_t>(kSetNow); },
       kInvalidPublicContactSet},
      {"upper-case digest",
       [](Value::Object& s) {
         // Upper-cases the whole text, then puts the lower-case "sha256:" back over the first 7
         // characters, so the hex digits alone break the rule.
         std::string d = s["digest"].as_string();
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s["digest"] = "sha256:" + d.substr(7);
       },
       kInvalidPublicContactSet, false},
      {"changed actor ref after signing",
       [](Value::Object& s) { s["points"].as_array()[0].as_object()["actorRef"] = "actor-9"; }, kSetDigestMismatch,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each case keeps one edit from leaking into the next.
    Value set = signed_set();
    c.edit(set.as_object());
    // A complete set has 13 keys. One with a key added or removed is refused for its shape, so its
    // digest is left as it was.
    if (c.redigest && set.as_object().contains("digest") && set.as_object().size() == 13) set = redigested(set);
    auto checked = verify_contact_point_set(set);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
  }
}

TEST_F(ContactPointSet, BoundariesThatPass) {
  // Exactly thirty days of life, and a successor naming its predecessor.
  Value longest = signed_set(1, std::nullopt, kSetNow + kMaxSetLifetimeSeconds);
  EXPECT_TRUE(verify_contact_point_set(longest));
  // Revision 2 must name a predecessor, just as revision 1 must not.
  Value successor = signed_set(2, longest.find("digest")->as_string());
  EXPECT_TRUE(verify_contact_point_set_signature(successor, set_controller().seedBase64));
  // Another valid signature passes the structural check but not the controller's.
  Value forged = successor;
  // Borrowing the first set's signature keeps the length and encoding right. The digest still
  // matches, as it does not cover the signature, so the fault shows up just when the controller's
  // key is used.
  forged.as_object()["signature"] = longest.find("signature")->as_string();
  EXPECT_TRUE(verify_contact_point_set(forged));
  EXPECT_EQ(verify_contact_point_set_signature(forged, set_controller().seedBase64).error().message,
            kCurrentSetSignatureInvalid);
}

TEST_F(ContactPointSet, PublicContactRecordHidesTheSetsOwnFault) {
  const Value good(Value::Object{{"disabled", false}, {"set", signed_set()}});
  EXPECT_TRUE(check_public_contact_record(good));
  Value bad_set = good;
  // Revision 2 with a null previousDigest breaks a set rule, yet the record check reports its own
  // general error in place of the set's message.
  bad_set.as_object()["set"].as_object()["revision"] = 2;
  EXPECT_EQ(check_public_contact_record(bad_set).error().message, kInvalidPublicContactRecord);
  Value bad_flag = good;
  bad_flag.as_object()["disabled"] = "no";
  EXPECT_EQ(check_public_contact_record(bad_flag).error().message, kInvalidPublicContactRecord);
  Value extra = good;
  extra.as_object()["note"] = 1;
  // An unexpected key is reported as an invalid response, unlike a wrong value under a known key.
  EXPECT_EQ(check_public_contact_record(extra).error().message, kInvalidContactResponse);
}

}  // namespace
}  // namespace quillmarsh::contacts
