// The checks of the actor service's issuance for a contact-point change and
// of its receipt: an intent signed by an installed actor key over its
// canonical text, each of its fields and its time window, the readable
// review, and the receipt's fields.

#include "core/contacts/contact_intent_checks.hpp"
#include "core/services/list_projections.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_point_set.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// The fixture's clock stands at this instant, and at() counts its offsets in seconds from it.
const UtcTime kIntentNow = UtcTime::from_unix_seconds(1'800'000'000);  // 2027-01-15T08:00:00Z
// The same digest stands in the request's set, the intent, the review and the receipt, and the
// checks compare them, so a change here must stay one shared value.
const std::string kSetDigest = "sha256:" + std::string(64, 'b');
const ContactScope kIntentScope{"public", "home", "lane-1", std::nullopt};

std::string at(std::int64_t offset) { return format_rfc3339_seconds(kIntentNow + std::chrono::seconds(offset)); }

// Holds one issuance that passes every check, built anew for each test, which then spoils a single
// part. The members are public because the edits in the fault table reach them through a
// ContactIntentChecks reference; C++ doesn't let a derived test class use protected members
// through a reference to its base.
class ContactIntentChecks : public ::testing::Test {
 public:
  ContactIntentChecks() {
    std::vector<std::uint8_t> seed(32, 5);
    // A fixed seed gives the same key pair on each run. Its public half goes into the context as
    // the installed "actor-key-1", the id that the intent's attestation names.
    actor_key_ = std::make_unique<crypto::Ed25519PrivateKey>(*crypto::Ed25519PrivateKey::from_seed(seed));
    auto pub = actor_key_->public_key().bytes();
    context_ = {"prn_1", "linux", "reg-ref", "host-key", {{"actor-key-1", {pub.begin(), pub.end()}}}};
    // The point exists in two forms: the request carries it with its proof key, the review shows
    // it without. Putting the request's form into the review is a fault with its own row below.
    const Value shown(Value::Object{{"pointId", "p1"}, {"actorRef", "actor-1"}, {"baseUrl", "https://p1.example"}});
    Value signed_point = shown;
    signed_point.as_object()["publicKey"] = std::string(43, 'A') + "=";
    const Value points(Value::Array{signed_point});
    const Value shown_points(Value::Array{shown});
    request_ = Value(Value::Object{
        {"operation", "enroll"},
        {"controllerBinding", Value(Value::Object{{"controllerPublicKey", "CPK"}})},
        {"set", Value(Value::Object{{"points", points},
                                    {"revision", std::uint64_t{1}},
                                    {"digest", kSetDigest},
                                    {"expiresAt", std::uint64_t{1'800'003'600}}})}});
    issuance_.contract = std::string(kIssuanceContract);
    // The issuance echoes the request. request_ stays as the one that was sent, so a test can
    // change the echo alone and make the two differ.
    issuance_.request = request_;
    auto& i = issuance_.intent;
    i.contract = std::string(kSigningIntentContract);
    i.intentId = "ksi_1";
    i.actorHubId = "hub-1";
    i.actorRegistrationRef = "reg-ref";
    i.requestedKeyRef = "host-key";
    i.requestedKeyClass = "device_manager";
    i.operationKind = "contact_point_mutation";
    i.audience = {"actor_hub", "hub-1"};
    i.networkContext = {"", "home", "lane-1"};
    // The hash covers the canonical bytes of the request, so request_ must be complete by now. The
    // same hex value goes, after "sha256:", into the mutation's request digest below; whoever
    // changes the request must renew both.
    i.payloadHash = {"sha256", crypto::to_hex(crypto::sha256(*canonical_contact_bytes(request_)))};
    i.humanSummary = {"Enroll contact points", "Publishes one contact point", "high"};
    i.requiresInteractiveApproval = true;
    i.nonce = "nonce-1";
    i.createdAt = at(0);
    // Lives 120 s from creation, well inside the 240 s that the boundary test finds to be the
    // longest life.
    i.expiresAt = at(120);
    i.actorAttestation = {"Ed25519", "actor-key-1", ""};
    // The values repeat the request and the context: operation, principal, scope, controller key,
    // set digest, revision and platform. The nullopt leaves the current set digest absent, which
    // the canonical text writes as a name with nothing after '='.
    i.contactPointMutation = {"enroll", "prn_1", "subject-1", kIntentScope,   "CPK",   kSetDigest,
                              1,        std::nullopt, 0,       "linux", "sha256:" + i.payloadHash.value};
    // Exactly ten keys, and an eleventh is refused. The risk and the effect repeat the intent's
    // human summary, and the expiry repeats the one in the request's set.
    issuance_.review = Value(Value::Object{{"operation", "enroll"},
                                           {"risk", "high"},
                                           {"principalId", "prn_1"},
                                           {"subjectId", "subject-1"},
                                           {"scope", serialize_contact_scope(kIntentScope)},
                                           {"revision", std::uint64_t{1}},
                                           {"setDigest", kSetDigest},
                                           {"expiresAt", std::uint64_t{1'800'003'600}},
                                           {"points", shown_points},
                                           {"effect", "Publishes one contact point"}});
    // Comes last because the signature covers the intent's fields; a field set after this would
    // make it invalid.
    sign();
  }

  // Signs the intent as it now stands and replaces the old signature. Tests call it again after an
  // edit so that the check gets past the signature and meets the fault itself. The assertion
  // leaves only this function, not its caller, and sitting in a void helper lets the constructor
  // use it, since a fatal assertion can't stand in a constructor's own body.
  void sign() {
    auto text = contact_intent_canonical_text(issuance_.intent);
    ASSERT_TRUE(text);
    issuance_.intent.actorAttestation.signature =
        base64_encode(std::span<const std::uint8_t>(actor_key_->sign(crypto::as_bytes(*text))));
  }

  Outcome<void> check() { return verify_contact_mutation_issuance(context_, request_, issuance_, clock_); }

  std::unique_ptr<crypto::Ed25519PrivateKey> actor_key_;
  ContactIntentContext context_;
  Value request_;
  ContactIssuance issuance_;
  ManualClock clock_{kIntentNow};
};

// Each line is a name, '=', the value in base64url and a newline, so counting newlines counts
// lines. A field added to or dropped from the signed text changes the count.
TEST_F(ContactIntentChecks, CanonicalTextHasThirtyTwoLines) {
  auto text = contact_intent_canonical_text(issuance_.intent);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 32);
  EXPECT_TRUE(text->starts_with("contract=" + base64url_encode(std::string_view(kSigningIntentContract)) + "\n"));
  EXPECT_NE(text->find("\ncontactPoint.currentSetDigest=\n"), std::string::npos);
  EXPECT_NE(text->find("\nrequiresInteractiveApproval=MQ\n"), std::string::npos);
}

// The baseline for the table below: since the untouched issuance passes, each refusal there comes
// from its row's edit.
TEST_F(ContactIntentChecks, ASignedIssuancePasses) { EXPECT_TRUE(check()); }

TEST_F(ContactIntentChecks, EachFaultHasItsSentence) {
  using Edit = std::function<void(ContactIntentChecks&)>;
  struct Case {
    const char* name;
    Edit edit;
    // True where the edit touches the signed intent but the signature isn't the point of the row.
    // False where the edit lies outside the intent, or where the stale or broken signature is
    // itself the fault.
    bool resign;
    std::string_view error;
  };
  // An unreadable time has a sentence of its own, while a readable time outside the window is a
  // mismatch. With creation at -121 s and the expiry left at +120 s the intent lives 241 s, one
  // too many. In the review, an added key is a malformed response, but a wrong value under a known
  // key is a review mismatch.
  const Case cases[] = {
      {"added request key", [](ContactIntentChecks& t) { t.issuance_.request.as_object()["x"] = 1; }, false,
       kRequestChanged},
      {"other contract", [](ContactIntentChecks& t) { t.issuance_.contract = "x"; }, false, kRequestChanged},
      {"unreadable creation", [](ContactIntentChecks& t) { t.issuance_.intent.createdAt = "now"; }, true,
       kInvalidIntentTime},
      {"unreadable expiry", [](ContactIntentChecks& t) { t.issuance_.intent.expiresAt = "later"; }, true,
       kInvalidIntentExpiry},
      {"created 31 s ahead",
       [](ContactIntentChecks& t) {
         // From 31 s to 200 s is a life of 169 s, which is allowed, so only the creation time is
         // at fault: it lies 31 s ahead of the clock, where 30 s still passes.
         t.issuance_.intent.createdAt = at(31);
         t.issuance_.intent.expiresAt = at(200);
       },
       true, kMismatchedIntent},
      {"expires now", [](ContactIntentChecks& t) { t.issuance_.intent.expiresAt = at(0); }, true, kMismatchedIntent},
      {"lives 241 s", [](ContactIntentChecks& t) { t.issuance_.intent.createdAt = at(-121); }, true,
       kMismatchedIntent},
      {"intent id of 129 bytes", [](ContactIntentChecks& t) { t.issuance_.intent.intentId = std::string(129, 'i'); },
       true, kMismatchedIntent},
      {"other host key", [](ContactIntentChecks& t) { t.issuance_.intent.requestedKeyRef = "other"; }, true,
       kMismatchedIntent},
      {"chain network named", [](ContactIntentChecks& t) { t.issuance_.intent.networkContext.chainNetworkId = "c"; },
       true, kMismatchedIntent},
      {"other controller key",
       [](ContactIntentChecks& t) { t.issuance_.intent.contactPointMutation.controllerPublicKey = "other"; }, true,
       kMismatchedIntent},
      {"already consumed", [](ContactIntentChecks& t) { t.issuance_.intent.consumedAt = at(0); }, true,
       kMismatchedIntent},
      {"unknown key id", [](ContactIntentChecks& t) { t.issuance_.intent.actorAttestation.keyId = "actor-key-2"; },
       true, kNotSignedByInstalledActor},
      {"title changed after signing",
       [](ContactIntentChecks& t) { t.issuance_.intent.humanSummary.title = "Something else"; }, false,
       kActorSignatureInvalid},
      {"signature not base64", [](ContactIntentChecks& t) { t.issuance_.intent.actorAttestation.signature = "!"; },
       false, kActorSignatureInvalid},
      {"review eleventh key", [](ContactIntentChecks& t) { t.issuance_.review.as_object()["extra"] = 1; }, false,
       kInvalidContactResponse},
      {"review other effect", [](ContactIntentChecks& t) { t.issuance_.review.as_object()["effect"] = "x"; }, false,
       kReviewMismatch},
      {"review other points",
       [](ContactIntentChecks& t) { t.issuance_.review.as_object()["points"] = Value(Value::Array{}); }, false,
       kReviewMismatch},
      {"review shows the points with their proof keys",
       [](ContactIntentChecks& t) {
         t.issuance_.review.as_object()["points"] = *t.issuance_.request.find("set")->find("points");
       },
       false, kReviewMismatch},
      {"set point without its actor",
       [](ContactIntentChecks& t) {
         // Both the sent request and its echo lose the field; changing one alone would end in
         // kRequestChanged before the point is looked at.
         for (auto* value : {&t.request_, &t.issuance_.request}) {
           value->as_object()["set"].as_object()["points"].as_array()[0].as_object().erase("actorRef");
         }
         // Renews the payload hash and the request digest for the changed request. With the new
         // signature that follows, everything agrees again and only the incomplete point is left
         // to refuse.
         t.issuance_.intent.payloadHash.value = crypto::to_hex(crypto::sha256(*canonical_contact_bytes(t.request_)));
         t.issuance_.intent.contactPointMutation.requestDigest = "sha256:" + t.issuance_.intent.payloadHash.value;
       },
       true, services::kInvalidContactPoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactIntentChecks& t = *this;
    const auto saved = t.issuance_;
    c.edit(t);
    if (c.resign) sign();
    auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
    // Undoes the edit for the next row. request_ can be restored from the saved echo because the
    // two were equal when it was saved.
    t.issuance_ = saved;
    t.request_ = saved.request;
  }
}

TEST_F(ContactIntentChecks, TimeWindowBoundariesThatPass) {
  issuance_.intent.createdAt = at(30);
  // Creation is 30 s ahead of the clock and 270 - 30 gives the 240 s, so both limits are met
  // exactly and in one intent.
  issuance_.intent.expiresAt = at(270);  // exactly 240 s of life
  sign();
  EXPECT_TRUE(check());
  // The echoed request may list its keys in any order: a value tree holds
  // them sorted, so an echo read from reordered text is equal.
  auto reordered = json::parse(R"({"set":)" + json::write_compact(*request_.find("set")) +
                               R"(,"operation":"enroll","controllerBinding":{"controllerPublicKey":"CPK"}})");
  ASSERT_TRUE(reordered);
  issuance_.request = *reordered;
  EXPECT_TRUE(check());
}

TEST_F(ContactIntentChecks, ReceiptFields) {
  PendingMutation pending;
  pending.intent = issuance_.intent;
  // The receipt is held against this result as well as the intent: its intentHash must be the
  // "sha256:h" given here.
  pending.result = keystead::ContactSigningResult{"c", "approved", "ksi_1", "sha256:h", "k", "pk", "sig"};
  // Builds a new receipt on each call, so one row's edit can't reach the next.
  auto receipt = [&] {
    return Value(Value::Object{{"contract", std::string(kReceiptContract)},
                               {"intentId", "ksi_1"},
                               {"intentHash", "sha256:h"},
                               {"requestDigest", issuance_.intent.contactPointMutation.requestDigest},
                               {"operation", "enroll"},
                               {"principalId", "prn_1"},
                               {"subjectId", "subject-1"},
                               {"resultingRevision", std::uint64_t{1}},
                               {"resultingSetDigest", kSetDigest},
                               {"disabled", false},
                               {"appliedAt", std::uint64_t{1'800'000'001}}});
  };
  EXPECT_TRUE(verify_contact_mutation_receipt(receipt(), pending, context_));
  using Edit = std::function<void(Value::Object&)>;
  // A key that is there with a wrong type or value makes the receipt invalid; a missing key makes
  // the whole response invalid. The revision must be an integer, and "false" as text isn't the
  // boolean.
  const std::pair<Edit, std::string_view> cases[] = {
      {[](Value::Object& r) { r["resultingRevision"] = 1.5; }, kInvalidReceipt},
      {[](Value::Object& r) { r["intentHash"] = "sha256:other"; }, kInvalidReceipt},
      {[](Value::Object& r) { r["disabled"] = "false"; }, kInvalidReceipt},
      {[](Value::Object& r) { r["resultingSetDigest"] = "sha256:B"; }, kInvalidReceipt},
      {[](Value::Object& r) { r.erase("appliedAt"); }, kInvalidContactResponse},
  };
  for (const auto& [edit, error] : cases) {
    Value r = receipt();
    edit(r.as_object());
    auto checked = verify_contact_mutation_receipt(r, pending, context_);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, error);
  }
}

}  // namespace
}  // namespace quillmarsh::contacts
