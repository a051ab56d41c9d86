// Activating this computer as the person's protected Keystead host, end to
// end against the fake actor service (which rebuilds and verifies the
// activation proof and every signing result), with the test protected
// helper started as a real program for every use of the host key.

#include "core/keystead/host_activation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/pending_host_entries.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/test_actor_identity.hpp"

namespace quillmarsh::keystead {
namespace {

using testdata::HelperFixture;

const services::ActorRequestIdentity& kActivationIdentity = test_support::kTestActorIdentity;
const std::string kActivationRealm = "realm-main";
const std::string kT0 = "2026-03-01T10:00:00Z";
const std::string kPendingEntry = "keystead-first-native-host-pending-v1:inst-0001";
const std::string kJournalEntry = "keystead-native-binding-pending-v1:inst-0001";

const std::string kActorRejected = "actor-hub rejected the request";
const std::string kActivationIntentInvalid = "actor-hub signing intent is invalid, expired, or mismatched";

UtcTime activation_time(std::string_view text) { return *parse_rfc3339(text); }

json::Value registry_record() {
  account_service::ActorAccountSyncAssertion a;
  a.contract = "quillmarsh.actor.account-sync-assertion.v1";
  a.assertionId = "asa_0001";
  a.actorRuntimeId = "actor-runtime:fake";
  a.actorTrustKeyId = "actor-runtime:fake";
  a.revision = 7;
  a.issuedAt = kT0;
  a.expiresAt = "2026-03-01T11:00:00Z";
  a.record.contract = "quillmarsh.device-account.registry-record.v3";
  a.record.deviceAccountId = "dacc_0001";
  a.record.actorRegistrationId = kActivationIdentity.actorRegistrationId;
  a.record.actorAccountSpaceId = kActivationIdentity.accountSpaceId;
  a.record.actorAccountSpaceRevision = 7;
  a.actorSignature = "c2ln";
  return json::to_value(account_service::kActorAccountSyncAssertion, a);
}

class HostActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    actor_.created_at = kT0;
    actor_.expires_at = "2026-03-01T10:05:00Z";
    actor_.challenge_expires_at = "2026-03-01T10:02:00Z";
    actor_.registered_at = "2026-03-01T10:00:05Z";
    actor_.set_registry_record(registry_record());
  }

  ProtectedHostEnvironment environment() {
    ProtectedHostEnvironment env(actor_.client(), store_);
    env.client.credential_store.emplace(store_);
    env.clock = &clock_;
    env.monotonic = &monotonic_;
    env.host_key = [this](bool allow_create) {
      ++host_key_opens_;
      if (allow_create) ++host_key_creations_;
      return open_protected_host_key(fixture_.context(), kActivationRealm, kActivationIdentity, allow_create);
    };
    env.load_protected_session = [this]() -> Outcome<void> {
      ++session_loads_;
      if (session_changed_) return fail("The account or session changed. No further approval was submitted.");
      return {};
    };
    env.endpoint_configuration = [this]() -> Outcome<signing::TrustedAttestationKeys> { return actor_.trusted_keys(); };
    env.actor_realm = []() -> Outcome<std::string> { return kActivationRealm; };
    env.prove_presence = [this](std::string_view, const account_service::FirstNativeKeysteadHostKey& key, UtcTime)
        -> Result<host::FirstNativeHostPresence, services::CoreError> {
      ++presence_asked_;
      host::FirstNativeHostPresence presence;
      presence.request = {std::string(host::kFirstNativeHostActivationIntent),
                          std::string(host::kFirstNativeHostChallengeRequestContract), key,
                          {"sha256:" + std::string(64, 'e'), std::string(host::kDesktopPresenceProvider)}};
      presence.request_json = host::write_first_native_host_challenge_request(presence.request);
      presence.gateway_proof =
          actor_.proofs()->proof_for("POST", kFirstNativeHostChallengesPath, presence.request_json);
      return presence;
    };
    env.gateway_public_key = [this]() -> Outcome<std::string> { return crypto::p256_public_key_text(gateway_key_.public_key()); };
    env.synchronize = [this](const account_service::ActorAccountSyncAssertion& record) -> Outcome<void> {
      synchronized_.push_back(record);
      return {};
    };
    env.device_id = "dev-0001";
    return env;
  }

  Outcome<FirstNativeKeysteadHostActivationView> run() { return ensure_protected_host_ready(environment()); }

  bool stored(const std::string& entry) const {
    return custody::read_stored_credential(store_, kActivationIdentity.applicationId, entry).found();
  }
  std::string stored_text(const std::string& entry) const {
    auto read = custody::read_stored_credential(store_, kActivationIdentity.applicationId, entry);
    if (!read.found()) return {};
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
  void store_text(const std::string& entry, std::string_view text) {
    ASSERT_TRUE(custody::write_stored_credential(
        store_, kActivationIdentity.applicationId, entry,
        SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }

  // A host the actor already knows, whose key exists and still needs its
  // signer bound.
  ProtectedHostKey known_host(std::string state = "binding_required") {
    auto key = open_protected_host_key(fixture_.context(), kActivationRealm, kActivationIdentity, true);
    EXPECT_TRUE(key) << key.error().message;
    std::optional<std::string> key_ref;
    if (state == "ready") key_ref = desktop_key_ref(key->descriptor.publicKey);
    actor_.set_host_state(NativeHostState{std::string(kNativeHostStateContract), kActivationIdentity.principalId,
                                          kActivationIdentity.actorRegistrationId, kActivationIdentity.appInstanceId,
                                          "dev-0001", key->descriptor.publicKey, key_ref, state});
    return *key;
  }

  // The activation's proof and the binding's intent are both shown to the
  // helper that signs them.
  void TearDown() override {
    EXPECT_TRUE(fixture_.every_signing_shown()) << ::testing::PrintToString(fixture_.signings());
  }

  HelperFixture fixture_;
  test_support::FakeKeysteadActor actor_{kActivationIdentity, kActivationRealm};
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  ManualClock clock_{activation_time(kT0)};
  ManualMonotonicClock monotonic_;
  crypto::P256PrivateKey gateway_key_ = crypto::P256PrivateKey::generate();
  int host_key_opens_ = 0;
  int host_key_creations_ = 0;
  int session_loads_ = 0;
  int presence_asked_ = 0;
  bool session_changed_ = false;
  std::vector<account_service::ActorAccountSyncAssertion> synchronized_;
};

// The whole road: a computer the actor service has never seen becomes the
// active host, and its signer then signs an intent the service verifies.
TEST_F(HostActivation, AFreshComputerBecomesTheReadyHostAndItsSignerSigns) {
  actor_.set_registry_record(std::nullopt);
  actor_.registry_after_enrollment = registry_record();

  auto view = run();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view, (FirstNativeKeysteadHostActivationView{"active", "protected_host_ready"}));
  EXPECT_EQ(json::write_text(kFirstNativeKeysteadHostActivationView, *view),
            R"({"state":"active","code":"protected_host_ready"})");

  // One challenge, one activation, one binding the service verified.
  EXPECT_EQ(actor_.challenges_issued(), 1u);
  EXPECT_EQ(actor_.activation_bodies().size(), 1u);
  EXPECT_EQ(presence_asked_, 1);
  EXPECT_EQ(host_key_creations_, 1);
  auto host = actor_.host_state();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->state, "ready");
  ASSERT_EQ(actor_.consumed().size(), 1u);
  EXPECT_EQ(host->keyRef, actor_.consumed()[0].keyRef);
  // Nothing is left pending; the device account was enrolled and handed on.
  EXPECT_FALSE(stored(kPendingEntry));
  EXPECT_FALSE(stored(kJournalEntry));
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/enrollments"), 1u);
  ASSERT_EQ(synchronized_.size(), 1u);
  EXPECT_EQ(synchronized_[0].record.deviceAccountId, "dacc_0001");

  // The active host's signer signs what the service asks, and the service
  // accepts it only after verifying the signature over the intent.
  auto key = open_protected_host_key(fixture_.context(), kActivationRealm, kActivationIdentity, false);
  ASSERT_TRUE(key);
  signing::KeysteadSigningIntent asked{};
  asked.requestedKeyRef = desktop_key_ref(key->descriptor.publicKey);
  asked.requestedKeyClass = "device_manager";
  asked.operationKind = "account_settings_change";
  asked.networkContext = {"chain-testnet", "keystead", "host"};
  asked.payloadHash = {"sha256", std::string(64, '1')};
  asked.humanSummary = {"Change a setting", "Changes one account setting", "low"};
  asked.requiresInteractiveApproval = true;
  asked.nonce = "nonce-settings-0001";
  auto intent = actor_.issue_intent(asked);
  const auto keys = actor_.trusted_keys();
  auto result = host_sign_general_intent(*key, intent, HostSigningInputs{kActivationIdentity, keys, clock_});
  ASSERT_TRUE(result) << result.error().sentence();
  auto consumed = submit_keystead_signing_result(environment().client, *result);
  ASSERT_TRUE(consumed) << consumed.error().sentence();
  EXPECT_EQ(consumed->state, "consumed");
  EXPECT_EQ(actor_.consumed().size(), 2u);

  // A second run on the ready host changes nothing and answers the same.
  auto again = run();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *view);
  EXPECT_EQ(actor_.challenges_issued(), 1u);
  EXPECT_EQ(actor_.consumed().size(), 2u);
  EXPECT_FALSE(stored(kPendingEntry) || stored(kJournalEntry));
}

// Only "not found" means there is no host: an authorization refusal must
// not create a key, prompt the person or ask for a challenge.
TEST_F(HostActivation, OnlyANotFoundHostStateStartsAnActivation) {
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    actor_.host_state_status = status;
    auto view = run();
    ASSERT_FALSE(view);
    EXPECT_TRUE(view.error().message.starts_with(kActorRejected + " (" + std::to_string(status) + " "))
        << view.error().message;
  }
  EXPECT_EQ(host_key_opens_, 0);
  EXPECT_EQ(presence_asked_, 0);
  EXPECT_EQ(actor_.challenges_issued(), 0u);
  EXPECT_FALSE(stored(kPendingEntry));
}

// An activation that was prepared but not confirmed is sent again byte for
// byte, with no new challenge and no second prompt.
TEST_F(HostActivation, AnInterruptedActivationIsResentAsItWas) {
  actor_.activation_failures = 1;
  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, kActivationUnfinished);
  EXPECT_TRUE(stored(kPendingEntry));
  EXPECT_EQ(presence_asked_, 1);

  auto second = run();
  ASSERT_TRUE(second) << second.error().message;
  const auto bodies = actor_.activation_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(actor_.challenges_issued(), 1u);
  EXPECT_EQ(presence_asked_, 1);
  EXPECT_FALSE(stored(kPendingEntry));
}

// A saved activation that passes every check here but that the actor
// refuses for good is discarded with its own sentence, and the next run
// activates afresh; a refusal that may pass (access, timing, rate, the
// service's own failure) keeps it.
TEST_F(HostActivation, ASavedActivationTheActorRefusesForGoodIsDiscarded) {
  actor_.activation_failures = 1;
  ASSERT_FALSE(run());
  const std::string saved = stored_text(kPendingEntry);
  ASSERT_FALSE(saved.empty());
  for (int status : {401, 403, 408, 429, 500, 503}) {
    actor_.activation_failure_status = status;
    actor_.activation_failures = 1;
    auto kept = run();
    ASSERT_FALSE(kept) << status;
    EXPECT_EQ(kept.error().message, kActivationUnfinished) << status;
    EXPECT_EQ(stored_text(kPendingEntry), saved) << status;
  }
  actor_.activation_failure_status = 409;
  actor_.activation_failures = 1;
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSavedActivationRefused);
  EXPECT_FALSE(stored(kPendingEntry));
  EXPECT_EQ(actor_.challenges_issued(), 1u);
  EXPECT_EQ(presence_asked_, 1);

  auto fresh = run();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(actor_.challenges_issued(), 2u);
  EXPECT_EQ(presence_asked_, 2);
  EXPECT_FALSE(stored(kPendingEntry));
}

// A new activation refused for good is not a saved one: it is kept for the
// person, as every entry a run wrote.
TEST_F(HostActivation, ANewActivationRefusedForGoodIsKept) {
  actor_.activation_failure_status = 400;
  actor_.activation_failures = 1;
  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, kActivationUnfinished);
  EXPECT_TRUE(stored(kPendingEntry));
}

// A pending activation that is not this account's is never sent, and stays.
TEST_F(HostActivation, APendingActivationOfAnotherAccountIsRefusedAndKept) {
  actor_.activation_failures = 1;
  ASSERT_FALSE(run());
  const std::string original = stored_text(kPendingEntry);
  auto pending = json::read_text(host::kPendingFirstNativeKeysteadHostActivation, original);
  ASSERT_TRUE(pending);
  pending->principalId = "prn_mallory";
  const std::string other = json::write_text(host::kPendingFirstNativeKeysteadHostActivation, *pending);
  store_text(kPendingEntry, other);

  auto view = run();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, kSavedActivationUnusable);
  EXPECT_EQ(stored_text(kPendingEntry), other);
  EXPECT_EQ(actor_.activation_bodies().size(), 1u);
  EXPECT_EQ(actor_.challenges_issued(), 1u);
}

// The receipt may be registered at most 30 seconds after the activation
// began; a later one leaves the pending entry for the next run.
TEST_F(HostActivation, ReceiptRegistrationWindow) {
  actor_.registered_at = "2026-03-01T10:00:31Z";
  auto late = run();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kActivationUnfinished);
  EXPECT_TRUE(stored(kPendingEntry));

  // The service now holds the host; the next run binds it without a second
  // activation, and the stale pending entry stays untouched.
  auto next = run();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(actor_.activation_bodies().size(), 1u);
}

TEST_F(HostActivation, ChallengeExpiryWindow) {
  const struct {
    std::string expires;
    bool accepted;
  } rows[] = {
      {"2026-03-01T10:02:05Z", true},       // 125 s ahead
      {"2026-03-01T10:02:05.001Z", false},  // a fraction more
      {"2026-03-01T10:00:00Z", false},      // now
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expires);
    actor_.set_host_state(std::nullopt);
    actor_.challenge_expires_at = row.expires;
    auto view = run();
    EXPECT_EQ(view.has_value(), row.accepted) << (view ? "" : view.error().message);
    if (!row.accepted) {
      EXPECT_EQ(view.error().message, kActivationUnfinished);
      EXPECT_FALSE(stored(kPendingEntry));  // nothing was signed
    }
  }
}

// A binding whose result did not reach the service is finished by the next
// run from its journal, without signing again.
TEST_F(HostActivation, AnInterruptedBindingIsFinishedFromItsJournal) {
  known_host();
  actor_.consume_failures = 1;
  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with(kActorRejected + " (503 ")) << first.error().message;
  EXPECT_TRUE(stored(kJournalEntry));

  HelperFixture::presence("cancel");  // a new signature would be refused
  auto second = run();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(stored(kJournalEntry));
  EXPECT_EQ(actor_.consumed().size(), 1u);
  EXPECT_EQ(actor_.host_state()->state, "ready");
}

// The service no longer holds the journal's intent: the journal is dropped
// and the binding starts over.
TEST_F(HostActivation, AJournalWhoseIntentIsGoneIsDropped) {
  known_host();
  actor_.consume_failures = 1;
  ASSERT_FALSE(run());
  ASSERT_TRUE(stored(kJournalEntry));
  actor_.intents_gone = true;
  auto view = run();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_FALSE(stored(kJournalEntry));
  EXPECT_EQ(actor_.consumed().size(), 1u);
}

TEST_F(HostActivation, ABrokenJournalStopsTheRunAndStays) {
  known_host();
  store_text(kJournalEntry, R"({"contract":"something else"})");
  auto view = run();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, kBindingJournalUnusable);
  EXPECT_TRUE(stored(kJournalEntry));
  EXPECT_TRUE(actor_.consumed().empty());
}

TEST_F(HostActivation, RefusalsAtTheHostCheckAndTheBinding) {
  // The person cancels the binding's prompt: no journal, nothing handed in.
  known_host();
  HelperFixture::presence("cancel");
  auto cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kBindingSigningCancelled);
  EXPECT_FALSE(stored(kJournalEntry));
  EXPECT_TRUE(actor_.consumed().empty());

  // A revoked host is never bound.
  HelperFixture::presence("approve");
  known_host("revoked");
  auto revoked = run();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, kActivationIntentInvalid);

  // A host state that names another key.
  auto host = *actor_.host_state();
  host.state = "binding_required";
  host.publicKey = crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key());
  actor_.set_host_state(host);
  auto other = run();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kActivationIntentInvalid);
  EXPECT_TRUE(actor_.consumed().empty());

  // A session that changed stops the run before anything is signed.
  known_host();
  session_changed_ = true;
  auto changed = run();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The account or session changed. No further approval was submitted.");
  EXPECT_TRUE(actor_.consumed().empty());
}

TEST_F(HostActivation, TheRegistryRecordMustExistAfterEnrollment) {
  known_host("ready");
  actor_.set_registry_record(std::nullopt);
  auto view = run();
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().message.starts_with(kActorRejected + " (404 ")) << view.error().message;
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/enrollments"), 1u);
  EXPECT_TRUE(synchronized_.empty());
}

TEST_F(HostActivation, CheckProtectedHostReadyNeverCreatesTheKey) {
  auto env = environment();
  auto missing = check_protected_host_ready(env.client, env.host_key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "protected_presence_unavailable");
  EXPECT_EQ(host_key_creations_, 0);

  known_host();
  auto found = check_protected_host_ready(env.client, env.host_key);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->state, "binding_required");
}

// A protected host key and an activation proof over a fixed challenge.
struct SignableProof {
  ProtectedHostKey key;
  host::FirstNativeKeysteadHostChallenge challenge;
  std::string proof;
};

SignableProof signable_proof(const HelperFixture& fixture) {
  auto key = open_protected_host_key(fixture.context(), kActivationRealm, kActivationIdentity, true);
  EXPECT_TRUE(key);
  const host::FirstNativeKeysteadHostChallenge challenge{std::string(host::kFirstNativeHostChallengeContract),
                                                         "knhc_" + std::string(48, 'b'),
                                                         std::string(43, 'A'), "", "2026-03-01T10:01:00Z"};
  auto proof = host::build_first_native_host_proof(
      kActivationRealm, kActivationIdentity, {"P-256", "keystead_vault", key->descriptor.publicKey, true},
      {"sha256:" + std::string(64, 'e'), "desktop_local_account_service"}, challenge);
  EXPECT_TRUE(proof);
  return {std::move(*key), challenge, std::move(*proof)};
}

TEST_F(HostActivation, TheProofSignerChecksTheProofBeforeThePrompt) {
  auto made = signable_proof(fixture_);
  auto* key = &made.key;
  const auto& challenge = made.challenge;
  const auto* proof = &made.proof;
  auto signed_proof = sign_first_native_host_proof(*key, challenge.challengeRef, *proof);
  ASSERT_TRUE(signed_proof) << signed_proof.error().sentence();

  const std::string invalid =
      "first native Keystead host activation is invalid, expired, mismatched, or lacks protected user presence";
  // Another challenge reference, another key's scope, and a proof over the
  // size bound are refused without a prompt.
  HelperFixture::presence("cancel");
  EXPECT_EQ(sign_first_native_host_proof(*key, "knhc_" + std::string(48, 'c'), *proof).error().sentence(), invalid);
  auto other_scope = *key;
  other_scope.helper.keyScope = std::string(64, 'd');
  EXPECT_EQ(sign_first_native_host_proof(other_scope, challenge.challengeRef, *proof).error().sentence(), invalid);
  std::string padded = *proof;
  padded.insert(padded.size() - 1, std::string(kFirstNativeHostProofMaxBytes + 1 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kFirstNativeHostProofMaxBytes + 1);
  EXPECT_EQ(sign_first_native_host_proof(*key, challenge.challengeRef, padded).error().sentence(), invalid);
  // Declined at the prompt: the presence sentence with the helper's word.
  EXPECT_EQ(sign_first_native_host_proof(*key, challenge.challengeRef, *proof).error().sentence(),
            "first native Keystead host user presence is unavailable: protected_presence_cancelled");
}

TEST_F(HostActivation, TheGuardedSignerSignsOnlyWhileTheSessionStaysTheSame) {
  auto made = signable_proof(fixture_);
  auto* key = &made.key;
  const auto& challenge = made.challenge;
  const auto* proof = &made.proof;
  const std::string stale = "the stored desktop actor session is invalid, expired, or belongs to another installation";

  // The session check answers from a script, one entry per call.
  std::vector<bool> answers;
  int checks = 0;
  const std::function<Outcome<void>()> session = [&]() -> Outcome<void> {
    const bool current = checks < static_cast<int>(answers.size()) ? answers[checks] : true;
    ++checks;
    if (current) return {};
    return fail("The account or session changed. No further approval was submitted.");
  };
  const GuardedHostProofSigner signer(*key, session);
  EXPECT_EQ(signer.host_public_key(), key->descriptor.publicKey);

  struct Case {
    const char* what;
    std::vector<bool> answers;
    const char* presence;
    std::string sentence;  // empty: a signature
    int checks;
  };
  const Case cases[] = {
      // A declined prompt would have said so: the stale session stopped it first.
      {"stale before", {false}, "cancel", stale, 1},
      {"changed while the person approved", {true, false}, "approve", stale, 2},
      {"helper refused", {true}, "cancel",
       "first native Keystead host user presence is unavailable: protected_presence_cancelled", 1},
      {"the same throughout", {true, true}, "approve", "", 2},
  };
  for (const auto& c : cases) {
    answers = c.answers;
    checks = 0;
    HelperFixture::presence(c.presence);
    auto signed_proof = signer.sign_host_proof(challenge.challengeRef, *proof);
    EXPECT_EQ(checks, c.checks) << c.what;
    if (c.sentence.empty()) {
      ASSERT_TRUE(signed_proof) << c.what << ": " << signed_proof.error().sentence();
      auto parsed = parse_protected_public_key(key->descriptor.publicKey);
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(parsed->verify_digest(crypto::sha256(*proof), *signed_proof)) << c.what;
    } else {
      ASSERT_FALSE(signed_proof) << c.what;
      EXPECT_EQ(signed_proof.error().sentence(), c.sentence) << c.what;
    }
  }
  // A proof over the bound is refused by the signing step after one check.
  answers = {true};
  checks = 0;
  std::string padded = *proof;
  padded.insert(padded.size() - 1, std::string(kFirstNativeHostProofMaxBytes + 1 - padded.size(), ' '));
  EXPECT_EQ(signer.sign_host_proof(challenge.challengeRef, padded).error().sentence(),
            "first native Keystead host activation is invalid, expired, mismatched, or lacks protected user presence");
  EXPECT_EQ(checks, 1);
}

// ---- the person's way out of an entry that can never finish --------------------------

std::string digest_of(std::string_view text) { return sha256_prefixed_hex(text); }

// A saved activation that cannot be sent for this account and key stops
// every run with a sentence naming the way out; the discard the person
// confirms removes exactly that entry, and the next run starts afresh.
TEST_F(HostActivation, AnUnusableSavedActivationIsDiscardedOnlyWhenConfirmed) {
  const auto spoil_principal = [](host::PendingFirstNativeKeysteadHostActivation& p) { p.principalId = "prn_other"; };
  const auto spoil_realm = [](host::PendingFirstNativeKeysteadHostActivation& p) { p.actorRealm = "realm-other"; };
  const auto spoil_body = [](host::PendingFirstNativeKeysteadHostActivation& p) {
    p.activationBody.insert(p.activationBody.size() - 1, " ");
  };
  const struct {
    const char* name;
    std::function<void(host::PendingFirstNativeKeysteadHostActivation&)> spoil;
    bool unreadable;
  } rows[] = {
      {"another principal", spoil_principal, false},
      {"another realm", spoil_realm, false},
      {"an altered body", spoil_body, false},
      {"unreadable bytes", nullptr, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    actor_.set_host_state(std::nullopt);
    actor_.activation_failures = 1;
    ASSERT_FALSE(run());
    auto pending = json::read_text(host::kPendingFirstNativeKeysteadHostActivation, stored_text(kPendingEntry));
    ASSERT_TRUE(pending);
    std::string spoiled = R"({"contract":)";
    if (!row.unreadable) {
      row.spoil(*pending);
      spoiled = json::write_text(host::kPendingFirstNativeKeysteadHostActivation, *pending);
    }
    store_text(kPendingEntry, spoiled);
    const auto posts_before = actor_.activation_bodies().size();

    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kSavedActivationUnusable);
    EXPECT_EQ(stored_text(kPendingEntry), spoiled);

    auto shown = inspect_pending_host_entries(environment());
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->activation, (PendingHostEntryView{"activation", "unusable", digest_of(spoiled),
                                                       std::string(kSavedActivationUnusable)}));

    // A digest of anything else is not the person's confirmation of this
    // entry.
    store_text(kJournalEntry, "another entry that must stay");
    auto wrong = discard_unusable_pending_host_entry(environment(), "activation", digest_of("something else"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, kPendingEntryChanged);
    EXPECT_EQ(stored_text(kPendingEntry), spoiled);

    auto discarded = discard_unusable_pending_host_entry(environment(), "activation", digest_of(spoiled));
    ASSERT_TRUE(discarded) << discarded.error().message;
    EXPECT_EQ(discarded->activation, (PendingHostEntryView{"activation", "absent", std::nullopt, std::nullopt}));
    EXPECT_FALSE(stored(kPendingEntry));
    // Nothing else changed: the other entry stays, nothing was sent.
    EXPECT_EQ(stored_text(kJournalEntry), "another entry that must stay");
    EXPECT_EQ(actor_.activation_bodies().size(), posts_before);
    custody::delete_stored_credential(store_, kActivationIdentity.applicationId, kJournalEntry);

    auto fresh = run();
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_FALSE(stored(kPendingEntry));
  }
}

// A saved activation that a run would still send is never discarded.
TEST_F(HostActivation, ASavedActivationThatMayFinishIsKept) {
  actor_.activation_failures = 1;
  ASSERT_FALSE(run());
  const std::string saved = stored_text(kPendingEntry);
  ASSERT_FALSE(saved.empty());
  auto shown = inspect_pending_host_entries(environment());
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->activation, (PendingHostEntryView{"activation", "usable", digest_of(saved), std::nullopt}));
  EXPECT_EQ(shown->binding, (PendingHostEntryView{"binding", "absent", std::nullopt, std::nullopt}));

  auto kept = discard_unusable_pending_host_entry(environment(), "activation", digest_of(saved));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, kPendingEntryMayFinish);
  EXPECT_EQ(stored_text(kPendingEntry), saved);

  // Arguments that name no entry, or no digest, are refused before anything
  // is read.
  EXPECT_EQ(discard_unusable_pending_host_entry(environment(), "journal", digest_of(saved)).error().message,
            kPendingEntryUnknownKind);
  EXPECT_EQ(discard_unusable_pending_host_entry(environment(), "activation", "sha256:ABC").error().message,
            kPendingEntryDigestInvalid);
  EXPECT_EQ(stored_text(kPendingEntry), saved);

  auto finished = run();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(stored(kPendingEntry));
}

// A journal the actor service will never confirm: the run names the way
// out; the confirmed discard resumes once more and then removes the
// journal, and the next run binds the host afresh.
TEST_F(HostActivation, AJournalThatCanNeverBeConfirmedIsDiscardedWhenConfirmed) {
  const struct {
    const char* name;
    std::function<void()> spoil;
  } rows[] = {
      {"altered on disk",
       [this] {
         auto text = stored_text(kJournalEntry);
         text.replace(text.find("binding_required"), 16, "binding_requirex");
         store_text(kJournalEntry, text);
       }},
      {"intent unknown (404)", [this] { actor_.intent_read_status = 404; }},
      {"intent in conflict (409)", [this] { actor_.intent_read_status = 409; }},
      {"consumed for another device",
       [this] {
         auto host = *actor_.host_state();
         host.deviceId = "dev-0002";
         actor_.set_host_state(host);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    known_host();
    actor_.intent_read_status = 0;
    actor_.consume_failures = 1;
    ASSERT_FALSE(run());
    ASSERT_TRUE(stored(kJournalEntry));
    row.spoil();
    const std::string journal = stored_text(kJournalEntry);

    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kBindingJournalUnusable);
    EXPECT_EQ(stored_text(kJournalEntry), journal);

    auto wrong = discard_unusable_pending_host_entry(environment(), "binding", digest_of(journal + " "));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, kPendingEntryChanged);
    EXPECT_EQ(stored_text(kJournalEntry), journal);

    auto discarded = discard_unusable_pending_host_entry(environment(), "binding", digest_of(journal));
    ASSERT_TRUE(discarded) << discarded.error().message;
    EXPECT_EQ(discarded->binding.standing, "absent");
    EXPECT_FALSE(stored(kJournalEntry));

    actor_.intent_read_status = 0;
    known_host();
    auto bound = run();
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(actor_.host_state()->state, "ready");
    EXPECT_FALSE(stored(kJournalEntry));
  }
}

// A resume that fails for a reason that may pass keeps the ordinary resume
// sentence, and the journal cannot be discarded; one that can still be
// confirmed is finished by the discard the ordinary way.
TEST_F(HostActivation, AJournalThatMayStillFinishIsNeverDiscarded) {
  known_host();
  actor_.consume_failures = 1;
  ASSERT_FALSE(run());
  const std::string journal = stored_text(kJournalEntry);
  ASSERT_FALSE(journal.empty());

  for (int status : {401, 403, 429, 500, 503}) {
    SCOPED_TRACE(status);
    actor_.intent_read_status = status;
    auto view = run();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, kResumeFailed);
    auto shown = inspect_pending_host_entries(environment());
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->binding.standing, "undecided");
    EXPECT_EQ(shown->binding.digest, digest_of(journal));
    auto kept = discard_unusable_pending_host_entry(environment(), "binding", digest_of(journal));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, kPendingEntryUndecided);
    EXPECT_EQ(stored_text(kJournalEntry), journal);
  }
  EXPECT_TRUE(actor_.consumed().empty());

  actor_.intent_read_status = 0;
  auto shown = inspect_pending_host_entries(environment());
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->binding, (PendingHostEntryView{"binding", "usable", digest_of(journal), std::nullopt}));
  EXPECT_EQ(json::write_text(kPendingHostEntriesView, *shown),
            R"({"activation":{"entry":"activation","standing":"absent","digest":null,"reason":null},)"
            R"("binding":{"entry":"binding","standing":"usable","digest":")" +
                digest_of(journal) + R"(","reason":null}})");
  auto finished = discard_unusable_pending_host_entry(environment(), "binding", digest_of(journal));
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(finished->binding.standing, "absent");
  ASSERT_EQ(actor_.consumed().size(), 1u);
  EXPECT_EQ(actor_.host_state()->state, "ready");
}

TEST(FirstNativeHostBinding, ChainNetworkAndFixedValues) {
  ProtectedHostKey key{{}, {"p256:x963:KEY", "", ""}};
  NativeHostState state;
  state.deviceId = "dev-0001";
  const struct {
    std::optional<std::string> variable;
    std::string chain;
  } rows[] = {{std::nullopt, "chain-testnet"}, {"chain-main", "chain-main"}, {"", ""}, {"\xff", "chain-testnet"}};
  for (const auto& row : rows) {
    auto binding = first_native_host_binding(key, state, row.variable);
    EXPECT_EQ(binding.chainNetworkId, row.chain);
    EXPECT_EQ(binding.keyRef, desktop_key_ref("p256:x963:KEY"));
    EXPECT_EQ(binding.keyClass, "device_manager");
    EXPECT_EQ(binding.algorithm, "ECDSA_P256_SHA256_X963");
    EXPECT_EQ(binding.deviceId, "dev-0001");
    EXPECT_EQ(binding.deviceLabel, "Quillmarsh desktop");
    EXPECT_EQ(binding.securityLevel, "first_native_user_presence");
  }
}

}  // namespace
}  // namespace quillmarsh::keystead
