// The host's protected signatures, end to end: the actor service issues the
// binding intent for this host's key, the protected helper signs it with the
// person's approval, and the fake actor accepts the result only after
// checking the signature over the intent's canonical text it rebuilt.

#include "core/keystead/host_signing.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/binding_journal.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/tests/session/session_test_support.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/test_actor_identity.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreErrorKind;
using testdata::HelperFixture;

// One identity feeds the fake actor, the helper's key scope, the host state and the signing
// inputs, so the parts agree unless a test changes one of them.
const services::ActorRequestIdentity& kSigningIdentity = test_support::kTestActorIdentity;
const std::string kSigningRealm = "realm-main";

// The parse result is dereferenced unchecked, so pass well-formed RFC 3339 text only.
UtcTime signing_time(std::string_view text) { return *parse_rfc3339(text); }

// A clock that gives its times in turn, the last one for ever.
class SteppingClock final : public Clock {
 public:
  // Needs at least one time, because now() indexes the vector even on its first call.
  explicit SteppingClock(std::vector<UtcTime> times) : times_(std::move(times)) {}
  UtcTime now() const override {
    // With two times the calls read index 0, then 1, then min(2, 1) = 1 from there on.
    const auto t = times_[std::min(next_, times_.size() - 1)];
    ++next_;
    return t;
  }

 private:
  std::vector<UtcTime> times_;
  // Mutable because now() is const in the Clock interface, yet each reading has to move on to the
  // next time.
  mutable std::size_t next_ = 0;
};

// GoogleTest builds a new fixture object for each test, so keys, presence answers and actor state
// do not leak between tests. The helper and the key start out empty and are filled in SetUp.
class HostSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    // The actor's intents are valid for five minutes, 10:00 to 10:05, and clock_ stands at 10:01
    // inside that window. Move these times and the clock together.
    actor_.created_at = "2026-03-01T10:00:00Z";
    actor_.expires_at = "2026-03-01T10:05:00Z";
    // The helper context is opened for a scope made of realm, principal and app instance, so this
    // has to come before the key is made in it.
    auto scope = keystead_host_key_scope(kSigningRealm, kSigningIdentity.principalId, kSigningIdentity.appInstanceId);
    ASSERT_TRUE(scope);
    helper_ = fixture_.context(*scope);
    auto descriptor = initialize_protected_p256_key(helper_);
    ASSERT_TRUE(descriptor) << descriptor.error().message;
    key_ = ProtectedHostKey{helper_, *descriptor};
    // The host starts unbound: it already has a public key and a device id, but no keyRef. The
    // binding test expects the keyRef to appear once the actor has accepted the binding result.
    actor_.set_host_state(NativeHostState{.contract = std::string(kNativeHostStateContract),
                                          .principalId = kSigningIdentity.principalId,
                                          .actorRegistrationId = kSigningIdentity.actorRegistrationId,
                                          .appInstanceId = kSigningIdentity.appInstanceId,
                                          .deviceId = "dev-0001",
                                          .publicKey = descriptor->publicKey,
                                          .keyRef = std::nullopt,
                                          .state = "binding_required"});
  }

  // Every road of this file's shows the helper the request it signs.
  void TearDown() override {
    // Runs also after a test that a fatal assertion ended early; on failure the recorded signings
    // are printed.
    EXPECT_TRUE(fixture_.every_signing_shown()) << ::testing::PrintToString(fixture_.signings());
  }

  // Key reference and public key come from the same descriptor, and the device id equals the one
  // in the host state from SetUp.
  NativeHostKeyBinding binding() const {
    return NativeHostKeyBinding{desktop_key_ref(key_.descriptor.publicKey),
                                "device_manager",
                                "ECDSA_P256_SHA256_X963",
                                key_.descriptor.publicKey,
                                "dev-0001",
                                "Quillmarsh desktop",
                                "first_native_user_presence",
                                "chain-testnet"};
  }

  // Fills in a request for this host's key and returns what the actor issues from it, not the
  // local draft. Tests that need a refusal by kind change the kind alone and keep the other
  // fields.
  signing::KeysteadSigningIntent message_intent(std::string kind = "sign_message") {
    signing::KeysteadSigningIntent intent{};
    intent.requestedKeyRef = desktop_key_ref(key_.descriptor.publicKey);
    intent.requestedKeyClass = "device_manager";
    intent.operationKind = std::move(kind);
    intent.networkContext = {"chain-testnet", "home", "lane-1"};
    intent.payloadHash = {"sha256", std::string(64, 'a')};
    intent.humanSummary = {"Sign", "Signs a message", ""};
    intent.requiresInteractiveApproval = true;
    intent.nonce = "nonce-0123456789";
    return actor_.issue_intent(std::move(intent));
  }


  HelperFixture fixture_;
  test_support::FakeKeysteadActor actor_{kSigningIdentity, kSigningRealm};
  ProtectedPresenceHelper helper_;
  ProtectedHostKey key_;
  // Members are initialised in the order they are declared: trusted_ reads actor_, and inputs_
  // takes trusted_ and clock_, so this order must stay.
  signing::TrustedAttestationKeys trusted_ = actor_.trusted_keys();
  ManualClock clock_{signing_time("2026-03-01T10:01:00Z")};
  HostSigningInputs inputs_{kSigningIdentity, trusted_, clock_};
};

TEST_F(HostSigning, BindsTheHostKeyAndSignsForTheActor) {
  const auto client = actor_.client();
  auto host = read_native_host_state(client);
  ASSERT_TRUE(host) << host.error().sentence();
  EXPECT_EQ(host->state, "binding_required");

  auto intent = create_key_binding_signing_intent(client, binding());
  ASSERT_TRUE(intent) << intent.error().sentence();
  // The unbound host state, the issued intent and the key's own reference have to fit together
  // before anything is signed.
  ASSERT_TRUE(build_native_host_key_descriptor(*host, *intent, desktop_key_ref(key_.descriptor.publicKey)));
  auto result = host_sign_general_intent(key_, *intent, inputs_);
  ASSERT_TRUE(result) << result.error().sentence();
  // The decision time is the injected clock's, written with milliseconds: 10:01:00Z becomes
  // 10:01:00.000Z.
  EXPECT_EQ(result->decidedAt, "2026-03-01T10:01:00.000Z");
  auto consumed = submit_keystead_signing_result(client, *result);
  ASSERT_TRUE(consumed) << consumed.error().sentence();
  EXPECT_EQ(consumed->state, "consumed");
  EXPECT_EQ(consumed->trustedDeviceId, "dev-0001");
  EXPECT_EQ(consumed->signedResultRef, "actor:keystead-signing-result:" + intent->intentId);

  // The state is read again, since host above is a snapshot from before the binding.
  auto ready = read_native_host_state(client);
  ASSERT_TRUE(ready) << ready.error().sentence();
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(ready->keyRef, desktop_key_ref(key_.descriptor.publicKey));
  auto trusted = is_active_trusted_signer(client, "dev-0001", key_.descriptor.publicKey);
  // Two separate checks: first that the call worked, then what it answered. A successful call that
  // answers false would pass this line and fail the next.
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(*trusted);

  // Once bound, the host signs the actor's other intents the same way.
  auto message = message_intent();
  auto signed_message = host_sign_general_intent(key_, message, inputs_);
  ASSERT_TRUE(signed_message) << signed_message.error().sentence();
  ASSERT_TRUE(submit_keystead_signing_result(client, *signed_message));
  // One is the binding result, the other the signed message.
  EXPECT_EQ(actor_.consumed().size(), 2u);
}

TEST_F(HostSigning, IntentsRefusedBeforeThePersonIsAsked) {
  fixture_.presence("cancel");  // any helper run would fail otherwise
  // The fields are those of a message intent that the general road signs in the test above; just
  // the operation kind differs, so the kind is what gets it refused.
  auto replica = message_intent("replica_enrollment");
  EXPECT_EQ(host_sign_general_intent(key_, replica, inputs_).error().kind(), CoreErrorKind::SigningIntentInvalid);

  // Written out by hand because message_intent puts in this host's own key reference, while this
  // one is derived from another public key text.
  signing::KeysteadSigningIntent other_key{};
  other_key.requestedKeyRef = desktop_key_ref("p256:x963:another");
  other_key.operationKind = "sign_message";
  other_key.requestedKeyClass = "device_manager";
  other_key.networkContext = {"chain-testnet", "home", "lane-1"};
  other_key.payloadHash = {"sha256", std::string(64, 'a')};
  other_key.nonce = "nonce-0123456789";
  EXPECT_EQ(host_sign_general_intent(key_, actor_.issue_intent(other_key), inputs_).error().kind(),
            CoreErrorKind::SigningIntentInvalid);

  // A contact-point mutation must come without a state of its own.
  auto contact = message_intent("contact_point_mutation");
  EXPECT_EQ(host_sign_contact_point_mutation(key_, contact, inputs_).error().kind(),
            CoreErrorKind::SigningIntentInvalid);
}

TEST_F(HostSigning, ThePersonCancelsOrTheIntentExpiresMeanwhile) {
  auto intent = message_intent();
  fixture_.presence("cancel");
  // The same intent serves both halves of the test, as nothing is submitted to the actor in
  // between.
  auto cancelled = host_sign_general_intent(key_, intent, inputs_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().sentence(),
            "first native Keystead host user presence is unavailable: protected_presence_cancelled");

  // Approval has to be restored, or the second failure would come from the cancelled presence and
  // not from the time.
  fixture_.presence("approve");
  // The first reading is one second before the 10:05:00 expiry, later ones are a minute past it. A
  // signing that read the clock just once, at its start, would succeed here, so the time has to be
  // looked at again.
  SteppingClock late({signing_time("2026-03-01T10:04:59Z"), signing_time("2026-03-01T10:06:00Z")});
  const HostSigningInputs approving_too_long{kSigningIdentity, trusted_, late};
  EXPECT_FALSE(host_sign_general_intent(key_, intent, approving_too_long));
}

TEST_F(HostSigning, ProtectedAuthorizationTexts) {
  const std::string prefix(kAuthorityTransitionApprovalPrefix);
  // Pins the length that the oversize case below counts on.
  ASSERT_EQ(prefix.size(), 60u);
  // The prefix with nothing after it is accepted as a text to sign.
  auto approval = host_sign_authority_transition_approval(key_, "ksi_0123456789abcdef", prefix);
  ASSERT_TRUE(approval) << approval.error().sentence();
  EXPECT_TRUE(crypto::parse_p256_public_key_text(key_.descriptor.publicKey)
                  ->verify_digest(crypto::sha256(prefix), *approval));
  // 60 + 393,157 gives 393,217 bytes, one more than 384 * 1024 = 393,216. If the prefix changes
  // its length, the filler has to change with it to keep that total.
  EXPECT_EQ(host_sign_authority_transition_approval(key_, "ksi_0123456789abcdef", prefix + std::string(393'157, 'x'))
                .error()
                .kind(),
            CoreErrorKind::RuntimeInvalidContract);

  const std::string preparation = std::string(kRecoveryPromotionPreparationPrefix) + "{}";
  auto der = host_sign_recovery_promotion_preparation_authorization(key_, "prep-1", preparation);
  ASSERT_TRUE(der) << der.error().sentence();
  // This signature is in DER form, while the transition approval above is checked with
  // verify_digest. The two forms are not interchangeable.
  EXPECT_TRUE(crypto::parse_p256_public_key_text(key_.descriptor.publicKey)
                  ->verify_digest_der(crypto::sha256(preparation), *der));
  // The very text just signed as a preparation is refused as a promotion authorization: the prefix
  // keeps a signature for one purpose from being obtained through the other.
  EXPECT_EQ(host_sign_recovery_promotion_authorization(key_, "promo-1", preparation).error().kind(),
            CoreErrorKind::RuntimeInvalidContract);
  // Now the prefix is the right one, and the id carries a slash.
  EXPECT_EQ(host_sign_recovery_promotion_authorization(key_, "promo/1",
                                                       std::string(kRecoveryPromotionAuthorizationPrefix))
                .error()
                .kind(),
            CoreErrorKind::RuntimeInvalidContract);
}

TEST_F(HostSigning, BindingJournalIsCheckedLinkByLink) {
  const auto client = actor_.client();
  auto host = read_native_host_state(client);
  ASSERT_TRUE(host);
  auto intent = create_key_binding_signing_intent(client, binding());
  ASSERT_TRUE(intent);
  auto result = host_sign_general_intent(key_, *intent, inputs_);
  ASSERT_TRUE(result) << result.error().sentence();
  // The journal holds the host state from before the binding together with the intent and its
  // result; the result is not submitted to the actor in this test.
  const NativeBindingJournal journal{std::string(kNativeBindingJournalContract), *host, *intent, *result};
  const auto key_ref = desktop_key_ref(key_.descriptor.publicKey);
  const auto verify = [&](const NativeBindingJournal& j, UtcTime now) {
    return verify_native_binding_journal(j, kSigningIdentity, key_.descriptor.publicKey, key_ref, trusted_, now);
  };
  // Equal to the fixture clock's time, and so to the result's decidedAt.
  const auto decided = signing_time("2026-03-01T10:01:00Z");
  EXPECT_TRUE(verify(journal, decided));
  // The journal may come from a clock up to 30 seconds ahead.
  EXPECT_TRUE(verify(journal, decided - std::chrono::seconds(29)));
  // This is 10:00:29, still after the intent's creation at 10:00:00, so it is the distance to the
  // decision time that refuses it. The cases lie one second to either side of the 30-second limit.
  EXPECT_FALSE(verify(journal, decided - std::chrono::seconds(31)));

  // Changes a copy and verifies it at a time when the unchanged journal passes, so a false answer
  // comes from that one change.
  const auto with = [&](auto change) {
    auto j = journal;
    change(j);
    return verify(j, decided).has_value();
  };
  EXPECT_FALSE(with([](NativeBindingJournal& j) { j.host.state = "revoked"; }));
  // A ready state with the correct keyRef is refused too, although HostStateMustNameThisKey
  // accepts that pairing: a binding journal has to show the host as it was before it was bound.
  EXPECT_FALSE(with([&](NativeBindingJournal& j) {
    j.host.state = "ready";
    j.host.keyRef = key_ref;
  }));
  EXPECT_FALSE(with([](NativeBindingJournal& j) { j.contract += "x"; }));
  // Breaks the link from the result back to the intent it answers.
  EXPECT_FALSE(with([](NativeBindingJournal& j) { j.result.intentHash = std::string(64, '0'); }));
  // The words of the summary are covered as well, so one added character in the title is enough to
  // fail.
  EXPECT_FALSE(with([](NativeBindingJournal& j) { j.intent.humanSummary.title += "!"; }));
  EXPECT_FALSE(with([&](NativeBindingJournal& j) {
    // Another key's valid signature over the same text.
    const auto other = crypto::P256PrivateKey::generate();
    // The intent is left alone and the signature is genuine, so what remains to refuse it is the
    // check against this host's public key.
    const auto der = other.sign_der(crypto::as_bytes(signing::signing_intent_canonical_text(j.intent)));
    j.result.signature = base64_encode(std::span<const std::uint8_t>(der));
  }));
  // Writing to JSON and reading back has to keep the signed and hashed values exactly, or the
  // journal would no longer verify.
  EXPECT_TRUE(verify(*parse_native_binding_journal(json::write_text(kNativeBindingJournal, journal)), decided));
}

TEST_F(HostSigning, FailoverConfigurationIsApprovedAndRetainedOnce) {
  const std::string configuration = R"({"actor":"two","lanes":[1,2]})";
  // The configuration travels as a JSON string, not as a nested object, so its exact text
  // survives. The first value and the signing message are the same for each call, so results
  // differ in the request alone.
  const auto prepared_for = [&](std::string config, bool with_approval = true) {
    json::Value::Object request{{"transition", json::Value(json::Value::Object{
                                                   {"configurationJson", std::move(config)},
                                                   {"transitionId", "tr-1"},
                                                   {"newActorRuntimeId", "runtime-2"},
                                                   {"newActorRegistrationId", "reg-0002"},
                                                   {"newActorOrigin", "https://actor-two.example"},
                                               })}};
    if (with_approval) request["nativeApproval"] = json::Value(json::Value::Object{{"kind", "native"}});
    return PreparedAuthorityTransition{"sha256:" + std::string(64, 'b'),
                                       std::string(kAuthorityTransitionApprovalPrefix) + "transition tr-1\n",
                                       json::Value(std::move(request))};
  };
  const auto prepared = prepared_for(configuration);
  auto expectation = verify_protected_failover_configuration(prepared);
  ASSERT_TRUE(expectation) << expectation.error().sentence();
  // The digest covers a label line followed by the configuration text as given, with no
  // re-formatting. The string_view points into a temporary string that lives until the end of the
  // full expression.
  EXPECT_EQ(expectation->configurationDigest,
            "sha256:" + lower_hex_encode(crypto::sha256(
                            std::string_view("quillmarsh.protected-failover-configuration.v1\n" + configuration))));

  auto store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  const auto session = session::testing::good_session();
  ManualClock clock{session::testing::at("2029-06-01T00:00:00Z")};
  // A copy of what the store holds, taken under its lock.
  const auto entries = [&] { return **store.map()->lock(); };
  // Without a native approval object: refused after the person approved, nothing kept.
  EXPECT_FALSE(retain_authority_transition(prepared_for(configuration, false), key_, *expectation, session, store, clock));
  EXPECT_TRUE(entries().empty());

  // The second round repeats the same retention: it has to succeed again and still leave a single
  // entry.
  for (int round = 0; round < 2; ++round) {
    auto retained = retain_authority_transition(prepared, key_, *expectation, session, store, clock);
    ASSERT_TRUE(retained) << retained.error().sentence();
  }
  const auto held = entries();
  ASSERT_EQ(held.size(), 1u);
  // The names refer into held, so the copy needs a variable of its own; entries() returns a
  // temporary that would be gone after this line.
  const auto& [name, value] = *held.begin();
  EXPECT_EQ(name.second, "authority-transition-pending-v1:inst-0001");
  const std::string text(reinterpret_cast<const char*>(value.data()), value.size());
  auto retained = json::read_text(kRetainedAuthorityTransition, text);
  ASSERT_TRUE(retained);
  // The prepared request had just the kind in nativeApproval; the proof was added when the
  // transition was retained.
  const auto* proof = retained->request.find("nativeApproval")->find("proof");
  ASSERT_NE(proof, nullptr);
  EXPECT_EQ(proof->find("algorithm")->as_string(), "ES256");
  auto raw = base64url_decode(proof->find("signature")->as_string());
  ASSERT_TRUE(raw);
  // The signature is over the SHA-256 of the signing message, not over the stored request.
  EXPECT_TRUE(crypto::parse_p256_public_key_text(key_.descriptor.publicKey)
                  ->verify_digest(crypto::sha256(prepared.signingMessage), *raw));

  // Another configuration, even one differing only in white space, is refused.
  const auto spaced = prepared_for(R"({"actor": "two","lanes":[1,2]})");
  // Refused twice for different reasons: here the expectation belongs to the first text, and
  // further down the expectation fits but the store already holds the first transition.
  EXPECT_FALSE(retain_authority_transition(spaced, key_, *expectation, session, store, clock));
  auto other = *verify_protected_failover_configuration(spaced);
  EXPECT_NE(other.configurationDigest, expectation->configurationDigest);
  EXPECT_FALSE(retain_authority_transition(spaced, key_, other, session, store, clock));
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(HostSigning, HostStateMustNameThisKey) {
  // Still binding_required and without a keyRef, which is accepted because the public key matches.
  auto state = *actor_.host_state();
  const auto& text = key_.descriptor.publicKey;
  EXPECT_TRUE(check_host_state_names_key(state, text));
  state.state = "ready";
  state.keyRef = desktop_key_ref(text);
  EXPECT_TRUE(check_host_state_names_key(state, text));
  auto upper = state;
  // Index 11 is the first character after "pk_desktop_", so just the hex digits are raised to
  // upper case. The reference is compared with regard to case.
  for (std::size_t i = 11; i < upper.keyRef->size(); ++i) {
    (*upper.keyRef)[i] = static_cast<char>(std::toupper(static_cast<unsigned char>((*upper.keyRef)[i])));
  }
  EXPECT_FALSE(check_host_state_names_key(upper, text));
  auto revoked = state;
  // The public key still matches and the keyRef is cleared, as in an unbound host, so the state
  // itself is what refuses it.
  revoked.state = "revoked";
  revoked.keyRef.reset();
  EXPECT_FALSE(check_host_state_names_key(revoked, text));
  EXPECT_FALSE(check_host_state_names_key(state, "p256:x963:other"));
}

// 11 characters of prefix and the first 24 hex digits of the SHA-256 make 35. The text is simply
// hashed, so it need not be a real key.
TEST(DesktopKeyRef, ThirtyFiveCharacters) {
  const auto ref = desktop_key_ref("p256:x963:anything");
  EXPECT_EQ(ref.size(), 35u);
  EXPECT_TRUE(ref.starts_with("pk_desktop_"));
  EXPECT_EQ(ref.substr(11), lower_hex_encode(crypto::sha256(std::string_view("p256:x963:anything"))).substr(0, 24));
}

}  // namespace
}  // namespace quillmarsh::keystead
