// Host presence with a real software TPM behind the presence approver: the
// presence key, enrollment preparation, commit and revocation of bindings,
// and the first native host presence assertion.

#include <gtest/gtest.h>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

using namespace std::chrono_literals;
using K = AccountServiceErrorKind;
using platform::PresenceOutcome;
using testdata::at;
using testdata::kDesktop;
using testdata::kSigner;

// The manual clock starts here and no test moves it, so every expiry and receipt time below is an
// offset from this instant.
const std::string kPresenceNow = "2031-05-04T10:20:30Z";
const LocalApplicationIdentity kPresenceDesk{"windows", kDesktop, "desk-1", kSigner};

// A new key pair on each call, with the private half dropped. Callers that need the same text
// twice must keep the result, as `installation_key_` does.
std::string key_text() { return crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key()); }

// Holds the key storage, provider and authority that the tests share. Members are destroyed in
// reverse order, so `provider_` releases its share before `storage_` goes, and `tpm_` ends before
// the folder it was started in.
class Presence : public ::testing::Test {
 protected:
  // Where the software TPM cannot start, the skip leaves `provider_` null; that is harmless
  // because a skip in SetUp also keeps the test body from running.
  void SetUp() override {
    tpm_ = testing::Swtpm::start(dir_.path() / "tpm");
    if (!tpm_) GTEST_SKIP() << "swtpm is not available";
    platform::KeyStorageSettings settings;
    settings.tpm_tcti = tpm_->tcti();
    settings.key_folder = dir_.path() / "keys";
    // The same approver object the tests script and inspect, so `requests()` shows the prompts
    // that key use caused.
    settings.presence = approver_;
    storage_ = platform::make_key_storage(settings);
    provider_ = std::make_shared<HostPresenceProvider>("quillmarsh-account-presence-test", *storage_, clock_, random_);
  }

  // Apart from `expires`, every call in one test gives an equal request, because the clock, the
  // literals and `installation_key_` stay put. The proof check relies on this when it rebuilds the
  // request instead of keeping it.
  KeysteadHostPresenceEnrollmentPreparationRequest preparation(std::chrono::seconds expires = 100s) {
    return {"quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1",
            "khpct1.challenge-1",
            "khpc_ref-1",
            base64url_encode(std::vector<std::uint8_t>(32, 5)),
            format_rfc3339_seconds(at(kPresenceNow) + expires),
            "realm-a",
            "principal-1",
            "registration-1",
            "windows",
            kDesktop,
            "desk-1",
            installation_key_};
  }

  // Gives null when opening fails, so callers must check before use. The state gets pointers to
  // the fixture's clock and random source and must therefore not outlive the fixture.
  std::unique_ptr<AccountServiceState> open_state() {
    TrustKeyMap receipt_keys;
    std::array<std::uint8_t, 32> pub{};
    std::copy(authority_.public_key().bytes().begin(), authority_.public_key().bytes().end(), pub.begin());
    // This id must equal the one the receipt in `commit_request` names, as it is what ties the
    // receipt to this public key.
    receipt_keys.emplace("authority-1", pub);
    AccountServiceInputs in{VaultLocation{(dir_.path() / "vault.enc").string(), std::nullopt},
                            testdata::memory_keys(),
                            CallerPolicy{"windows", kSigner, {kDesktop}},
                            {},
                            provider_,
                            receipt_keys,
                            &clock_,
                            &random_};
    // An EXPECT is needed here, since ASSERT macros return without a value and so cannot be used
    // in a function that returns one.
    auto s = open_account_service_state(std::move(in));
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }

  // Builds a commit with a receipt signed by the test authority. `verified` moves the receipt's
  // time away from the clock, and the presence key enters the receipt only as a digest. Equal
  // arguments give an identical receipt, signature included, because Ed25519 signing is
  // deterministic; the repeat commits below depend on that.
  KeysteadHostPresenceEnrollmentCommitRequest commit_request(const std::string& presence_key,
                                                             std::chrono::seconds verified = 0s) {
    KeysteadHostPresenceEnrollmentCommitRequest q{
        "quillmarsh.desktop.keystead-host-presence-enrollment-commit-request.v1",
        "realm-a",
        "principal-1",
        "registration-1",
        "windows",
        kDesktop,
        "desk-1",
        installation_key_,
        KeysteadHostPresenceEnrollmentReceipt{"userauth-keystead-host-presence-key-enrollment-receipt",
                                              "1",
                                              "khpe_" + std::string(48, 'a'),
                                              "desktop_local_account_service",
                                              "desktop_account_service_local_user_presence",
                                              digest_text(presence_key),
                                              format_rfc3339_seconds(at(kPresenceNow) + verified),
                                              "enrolled",
                                              false,
                                              true,
                                              "authority-1",
                                              ""}};
    // The signed text is built while the signature field is still empty, after all other fields
    // are set. A field changed after this point no longer matches the signature.
    auto sig = authority_.sign(crypto::as_bytes(build_enrollment_receipt_text(q)));
    q.receipt.authoritySignature = base64_encode(std::span<const std::uint8_t>(sig));
    return q;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Swtpm> tpm_;
  std::shared_ptr<testing::ScriptedPresenceApprover> approver_ = std::make_shared<testing::ScriptedPresenceApprover>();
  std::unique_ptr<platform::KeyStorage> storage_;
  ManualClock clock_{at(kPresenceNow)};
  DeterministicRandom random_{3};
  std::shared_ptr<HostPresenceProvider> provider_;
  // Made once per fixture object, so it differs between tests but is the same in every request of
  // one test. Preparation, commit and assertion all have to name the same installation.
  std::string installation_key_ = key_text();
  // The fixed seed gives the same authority key in every test, and its public half goes into the
  // receipt keys in `open_state`.
  crypto::Ed25519PrivateKey authority_ = *crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 8));
};

TEST_F(Presence, KeyIsCreatedOnceAndDescribedWithoutSigning) {
  // Describing does not create a key: before the first initialize there is nothing to describe.
  EXPECT_EQ(provider_->describe_presence_key(kPresenceDesk).error().kind(), K::CredentialUnavailable);
  auto made = provider_->initialize_presence_key(kPresenceDesk);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->custodyMechanism, "windows_tpm_cng_p256_non_exportable");
  EXPECT_TRUE(is_canonical_p256_key_text(made->enrollment.publicKey));
  // A second initialize returns the existing key instead of replacing it, which would orphan
  // anything enrolled with the first.
  EXPECT_EQ(provider_->initialize_presence_key(kPresenceDesk)->enrollment.publicKey, made->enrollment.publicKey);
  EXPECT_EQ(provider_->describe_presence_key(kPresenceDesk)->enrollment.publicKey, made->enrollment.publicKey);
  EXPECT_TRUE(approver_->requests().empty());
  // Shares the platform and signer with the desktop and differs in application and instance, so a
  // matching signer alone is not enough.
  const LocalApplicationIdentity sibling{"windows", "com.tarnwick.desktop.chatterly", "chat-1", kSigner};
  EXPECT_EQ(provider_->describe_presence_key(sibling).error().kind(), K::Unauthorized);
  const LocalApplicationIdentity on_linux{"linux", kDesktop, "desk-1", kSigner};
  // A wrong platform is answered as a missing credential, unlike the wrong application above,
  // which is unauthorized.
  EXPECT_EQ(provider_->describe_presence_key(on_linux).error().kind(), K::CredentialUnavailable);
}

TEST_F(Presence, PreparationSignsOnceBehindThePrompt) {
  auto descriptor = provider_->initialize_presence_key(kPresenceDesk);
  ASSERT_TRUE(descriptor);
  auto prepared = provider_->prepare_presence_enrollment(preparation(), kPresenceDesk);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Exactly one prompt for the whole preparation, and none from creating the key. It must be an
  // ASSERT, as the next line indexes the list.
  ASSERT_EQ(approver_->requests().size(), 1u);
  EXPECT_EQ(approver_->requests()[0].title, "Quillmarsh Keystead approval");
  // The proof verifies over the proof text with the presence key.
  const std::string evidence = json::write_text(kDesktopKeysteadHostPresencePolicyEvidence, prepared->policyEvidence);
  // Recomputes what was signed from the request, the returned enrollment and the digest of the
  // evidence as written JSON, so a change to any of the three makes the signature fail.
  const auto digest =
      crypto::sha256(build_enrollment_proof_text(preparation(), prepared->enrollment, digest_text(evidence)));
  auto signature = base64url_decode(prepared->presenceKeyProof.signature);
  ASSERT_TRUE(signature);
  // A 64-byte signature in unpadded base64url: 63 bytes make 21 groups of 4 characters, 84, and
  // the last byte adds 2, giving 86.
  EXPECT_EQ(prepared->presenceKeyProof.signature.size(), 86u);
  EXPECT_TRUE(verify_presence_signature(descriptor->enrollment.publicKey, digest, *signature));
  EXPECT_EQ(prepared->policyEvidence.challengeSha256, digest_text(preparation().challenge));

  // The request's window and encodings at their edges.
  EXPECT_TRUE(provider_->prepare_presence_enrollment(preparation(125s), kPresenceDesk));
  // The clock reads 10:20:30, so 125 seconds ends at 10:22:35 and is the longest window accepted;
  // one second more is refused. With 0 seconds the expiry equals the present time, which already
  // counts as expired.
  EXPECT_EQ(provider_->prepare_presence_enrollment(preparation(126s), kPresenceDesk).error().kind(), K::Unauthorized);
  EXPECT_EQ(provider_->prepare_presence_enrollment(preparation(0s), kPresenceDesk).error().kind(), K::Unauthorized);
  auto padded = preparation();
  padded.challenge += "=";
  EXPECT_EQ(provider_->prepare_presence_enrollment(padded, kPresenceDesk).error().kind(), K::Unauthorized);
  // The installation key and the presence key must be different keys, so a request that offers the
  // presence key as both is refused.
  auto same_key = preparation();
  same_key.installationPublicKey = descriptor->enrollment.publicKey;
  EXPECT_EQ(provider_->prepare_presence_enrollment(same_key, kPresenceDesk).error().kind(), K::Unauthorized);
  // The request is valid this time, so the error comes from the prompt: a declined prompt reads as
  // an unavailable credential, not as an unauthorized caller.
  approver_->set_script({PresenceOutcome::Declined});
  EXPECT_EQ(provider_->prepare_presence_enrollment(preparation(), kPresenceDesk).error().kind(),
            K::CredentialUnavailable);
}

// One binding is taken through its whole life against a single state. The steps depend on their
// order, each starting from what the one before left behind.
TEST_F(Presence, CommitRevokeAndFirstNativeAssertion) {
  auto descriptor = provider_->initialize_presence_key(kPresenceDesk);
  ASSERT_TRUE(descriptor);
  const std::string presence_key = descriptor->enrollment.publicKey;
  auto state = open_state();
  ASSERT_TRUE(state);
  // Reduces a dispatch to "ok" or its error code. Outcomes that carry their own refusal code would
  // also read as "ok" here, so the assertion requests are dispatched directly.
  const auto code = [&](IpcRequest r) {
    auto out = dispatch_request(*state, std::move(r), kPresenceDesk);
    return out ? std::string("ok") : std::string(account_service_error_code(out.error()));
  };
  FirstNativeKeysteadHostPresenceRequest first{"quillmarsh.desktop.first-native-keystead-host-presence-request.v1",
                                               "activate_exact_principal_first_native_host",
                                               "realm-a",
                                               "principal-1",
                                               "registration-1",
                                               "windows",
                                               kDesktop,
                                               "desk-1",
                                               installation_key_,
                                               FirstNativeKeysteadHostKey{"P-256", "keystead_vault", key_text(), true}};
  // Without a committed enrollment the dispatch itself still succeeds, and the refusal is the code
  // inside the outcome.
  auto none = dispatch_request(*state, FirstNativeKeysteadHostPresence{first}, kPresenceDesk);
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<FirstNativeKeysteadHostPresenceOutcome>(*none).code,
            "keystead_host_presence_enrollment_unavailable");

  // A receipt may be at most 30 seconds ahead of the clock: 10:21:01 is refused here, while
  // 10:21:00 is accepted below.
  EXPECT_EQ(code(CommitKeysteadHostPresenceEnrollment{commit_request(presence_key, 31s)}), "unauthorized");
  auto tampered = commit_request(presence_key);
  tampered.receipt.idempotent = true;  // not what the authority signed
  EXPECT_EQ(code(CommitKeysteadHostPresenceEnrollment{tampered}), "unauthorized");
  // Also shows that the two refused commits, which carried the same receipt id, left nothing that
  // blocks the valid one.
  ASSERT_EQ(code(CommitKeysteadHostPresenceEnrollment{commit_request(presence_key, 30s)}), "ok");
  const auto revision = state->working.revision;
  // Repeating the identical commit succeeds without a new revision, so a caller that lost the
  // first answer can send it again.
  EXPECT_EQ(code(CommitKeysteadHostPresenceEnrollment{commit_request(presence_key, 30s)}), "ok");
  EXPECT_EQ(state->working.revision, revision);

  auto asserted = dispatch_request(*state, FirstNativeKeysteadHostPresence{first}, kPresenceDesk);
  ASSERT_TRUE(asserted) << asserted.error().message();
  const auto& outcome = std::get<FirstNativeKeysteadHostPresenceOutcome>(*asserted);
  // The state is checked before the assertion is read, since `assertion` is optional and is
  // dereferenced below.
  ASSERT_EQ(outcome.state, "asserted");
  ASSERT_TRUE(outcome.assertion);
  EXPECT_EQ(outcome.assertion->issuedAt, "2031-05-04T10:20:30Z");
  // Two minutes after `issuedAt`, which is the unmoved clock.
  EXPECT_EQ(outcome.assertion->expiresAt, "2031-05-04T10:22:30Z");
  EXPECT_EQ(outcome.assertion->proof.publicKey, presence_key);
  EXPECT_EQ(outcome.assertion->presenceNonce.size(), 79u);
  // Scripted only now, because the assertion above needed an approval. The decline arrives as an
  // outcome code in a successful dispatch, whereas preparation reported it as an error.
  approver_->set_script({PresenceOutcome::Declined});
  auto declined = dispatch_request(*state, FirstNativeKeysteadHostPresence{first}, kPresenceDesk);
  ASSERT_TRUE(declined);
  EXPECT_EQ(std::get<FirstNativeKeysteadHostPresenceOutcome>(*declined).code, "keystead_host_presence_cancelled");

  // Names the binding by its registration and by the receipt id that `commit_request` writes; the
  // two must stay equal for the revocation to find it.
  const KeysteadHostPresenceEnrollmentRevocationRequest revoke{
      "quillmarsh.desktop.keystead-host-presence-enrollment-revocation-request.v1", "registration-1",
      "khpe_" + std::string(48, 'a')};
  ASSERT_EQ(code(RevokeKeysteadHostPresenceEnrollment{revoke}), "ok");
  const auto revoked_at = state->working.revision;
  // Revoking again is accepted and changes nothing, as the unmoved revision shows.
  EXPECT_EQ(code(RevokeKeysteadHostPresenceEnrollment{revoke}), "ok");
  EXPECT_EQ(state->working.revision, revoked_at);
  // The same receipt was accepted as a repeat before the revocation. Now it is refused, so
  // replaying an old receipt cannot bring the binding back.
  EXPECT_EQ(code(CommitKeysteadHostPresenceEnrollment{commit_request(presence_key, 30s)}), "unauthorized");
  // Counted just before the request, since the earlier assertions already prompted.
  const auto prompts = approver_->requests().size();
  auto revoked = dispatch_request(*state, FirstNativeKeysteadHostPresence{first}, kPresenceDesk);
  ASSERT_TRUE(revoked);
  // A revoked binding has a code of its own, distinct from the one for a binding that was never
  // enrolled.
  EXPECT_EQ(std::get<FirstNativeKeysteadHostPresenceOutcome>(*revoked).code, "keystead_host_presence_binding_revoked");
  EXPECT_EQ(approver_->requests().size(), prompts);  // no prompt for a revoked binding
}

}  // namespace
}  // namespace quillmarsh::account_service
