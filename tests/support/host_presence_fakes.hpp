#pragma once

// Fakes for the native-host slice of the service client: the account
// service's presence key (a real key in the platform's key storage whose
// every signature asks a presence approver), a scripted account service on
// a real pipe that answers the presence operations with it, and the
// authentication and actor service routes of the presence-key enrollment
// and the enrollment revocation. The remote fakes check what the real
// services would: the bearer token, the routing header, the DER signature
// of the app instance over the signed lines, the presence key's signature
// over its proof text, and the request-bound gateway proof header.
//
// Texts the fakes sign or check are written out here from their line and
// member order, independently of the client code under test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/json/value.hpp"
#include "base/time/utc_time.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/account_service/records.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

// A P-256 key in the platform's key storage with the protect-and-force UI
// policy: every signature asks the approver first. The software provider
// unless a TPM TCTI is given.
class HostPresenceKey {
 public:
  static std::unique_ptr<HostPresenceKey> create(const std::filesystem::path& key_folder,
                                                 std::shared_ptr<platform::PresenceApprover> approver,
                                                 const std::string& tpm_tcti = {});
  const std::string& public_key_text() const { return text_; }
  // r then s over the SHA-256 of the message, after the approver said yes.
  platform::KeyResult<std::vector<std::uint8_t>> sign(std::string_view message);

 private:
  HostPresenceKey() = default;
  std::unique_ptr<platform::KeyStorage> storage_;
  std::unique_ptr<platform::KeyStorageProvider> provider_;
  std::unique_ptr<platform::KeyHandle> key_;
  std::string text_;
};

// The texts the presence key signs, rebuilt from their published layout.
std::string presence_evidence_text(const account_service::FirstNativeKeysteadHostUserPresenceAssertion& a,
                                   std::string_view host_key_digest);
std::string presence_assertion_payload(const account_service::FirstNativeKeysteadHostUserPresenceAssertion& a,
                                       std::string_view host_key_digest);
std::string host_key_compact_json(const account_service::FirstNativeKeysteadHostKey& key);
std::string challenge_request_json(const account_service::FirstNativeKeysteadHostKey& key,
                                   const account_service::FirstNativeKeysteadHostUserPresenceEvidence& evidence);
std::string sha256_text(std::string_view bytes);  // "sha256:" + lower-case hex
std::string presence_proof_lines(std::string_view challenge_id, std::string_view challenge_ref,
                                 std::string_view challenge,
                                 const account_service::KeysteadHostPresenceKeyEnrollment& enrollment,
                                 std::string_view policy_evidence_digest);

// The account service as the presence roads see it, served on a real pipe.
struct HostAccountServiceScript {
  account_service::LocalApplicationIdentity caller;
  std::vector<account_service::desktop::DeviceAccountSummary> accounts;
  account_service::KeysteadHostPresenceEnrollmentDescriptor descriptor;  // enrollment.publicKey: the presence key's
  UtcTime now;
  std::string presence_nonce = "presence_nonce_" + std::string(64, 'a');
  std::chrono::seconds assertion_lifetime{60};
  // Changes to what is answered, applied just before answering.
  std::function<void(account_service::FirstNativeKeysteadHostUserPresenceAssertion&)> tamper_assertion;
  std::function<void(account_service::KeysteadHostPresenceEnrollmentPreparation&)> tamper_preparation;
  // Called with each operation name (and its count so far) before it is answered.
  std::function<void(const std::string& operation, int count)> on_operation;
  // The fresh-identity slot `describe_fresh_identity_credential_slot`
  // answers; without one that operation is refused.
  std::optional<account_service::FreshIdentityCredentialSlotRecord> slot;
};

class FakeHostAccountService {
 public:
  // nullptr when the pipe cannot be served.
  static std::unique_ptr<FakeHostAccountService> start(const std::string& pipe_name, HostAccountServiceScript script,
                                                       std::shared_ptr<HostPresenceKey> presence_key);
  // The same answers without a pipe of its own, for an account service fake
  // that answers the other operations itself and hands the presence ones
  // over through `answer_presence`.
  static std::unique_ptr<FakeHostAccountService> answering(HostAccountServiceScript script,
                                                           std::shared_ptr<HostPresenceKey> presence_key);
  // The answer to a presence-key enrollment or first-native-host presence
  // request; nothing for any other operation.
  std::optional<testing::FakeAnswer> answer_presence(const testing::FakeRequest& request);

  std::vector<std::string> operations() const;
  std::vector<account_service::KeysteadHostPresenceEnrollmentCommitRequest> commits() const;
  std::vector<account_service::KeysteadHostPresenceEnrollmentPreparationRequest> preparations() const;
  std::vector<account_service::FirstNativeKeysteadHostPresenceRequest> presence_requests() const;
  // The script, for changes between calls.
  void update(const std::function<void(HostAccountServiceScript&)>& change);

  struct Shared;

 private:
  testing::FakeAnswer answer(const testing::FakeRequest& request);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<testing::FakeAccountService> service_;
};

// The authentication service's presence-key enrollment routes.
class FakePresenceEnrollmentUserauth {
 public:
  struct Settings {
    std::string app_instance_id;
    std::string app_instance_public_key;
    std::string access_token;
    std::optional<std::string> routing_attestation;
    std::string presence_public_key;
    UtcTime now;
    // With a key, receipts carry its id and its signature over the receipt
    // text for the session (principal, registration, platform, application),
    // as an installation that trusts the key verifies them; without one, an
    // opaque signature.
    const crypto::Ed25519PrivateKey* receipt_key = nullptr;
    std::string receipt_key_id = {};
    std::string principal_id = {};
    std::string actor_registration_id = {};
    std::string platform = {};
    std::string application_id = {};
  };
  struct CompletionCheck {
    bool bearer_ok = false;
    bool routing_ok = false;
    bool app_signature_ok = false;
    bool presence_signature_ok = false;
    bool shape_ok = false;
  };

  FakePresenceEnrollmentUserauth(FakeHttpService& http, Settings settings);
  // For the sessions another fake issued (the development stack): the
  // resolver gives the settings of the session whose bearer token the request
  // carries (its presence key left empty), or nothing. The presence key is
  // the one each challenge request names; every challenge is fresh and kept
  // for its app instance until completed, and a completed enrollment keeps
  // the key as that app instance's, so that a later request for the same key
  // is answered with the idempotent receipt, as the real service does.
  FakePresenceEnrollmentUserauth(FakeHttpService& http,
                                 std::function<std::optional<Settings>(const ReceivedRequest&)> resolve);

  // The presence key an account completed its enrollment with on an app
  // instance, if any. The real service keeps each account's key: one app
  // instance id serves every person of a computer whose desktops share an
  // installation, a path and a size, and one person's enrollment must not
  // take another's place.
  std::optional<std::string> enrolled_presence_key(std::string_view principal_id, std::string_view actor_registration_id,
                                                   std::string_view app_instance_id) const;
  // What lasts across a restart: the enrolled keys by account and app
  // instance, as a JSON object; and back (a value that is not such an object
  // changes nothing and is refused).
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

  // The challenge the service issues; tests change members before use.
  json::Value::Object& challenge() { return challenge_; }
  // Answers the challenge request with this receipt instead of a challenge.
  void answer_challenge_with(std::optional<json::Value> receipt) { challenge_answer_ = std::move(receipt); }
  // The receipt answered to a completion; tests change members before use.
  json::Value::Object& receipt() { return receipt_; }
  bool challenge_request_ok() const;
  std::vector<CompletionCheck> completions() const;

 private:
  ScriptedAnswer on_challenge(const ReceivedRequest& request);
  ScriptedAnswer on_complete(const ReceivedRequest& request);
  void add_routes(FakeHttpService& http);
  // The settings of the request's session: the fixed ones, or the resolver's.
  std::optional<Settings> settings_for(const ReceivedRequest& request) const;
  // "principal\nregistration\napp instance": whose challenge or key it is.
  static std::string enrollment_key(const Settings& settings);
  static std::string enrollment_key(std::string_view principal_id, std::string_view actor_registration_id,
                                    std::string_view app_instance_id);
  static bool authorized(const Settings& settings, const ReceivedRequest& request, bool& routing_ok);
  json::Value::Object fresh_challenge(const Settings& settings) const;
  json::Value::Object receipt_for(const Settings& settings, const std::string& presence_key, bool idempotent) const;

  Settings settings_;
  std::function<std::optional<Settings>(const ReceivedRequest&)> resolve_;
  // Session mode: the open challenge of each account's app instance with
  // the key its request named, and the keys enrolled, each under its
  // enrollment_key.
  struct OpenChallenge {
    json::Value::Object challenge;
    std::string presence_key;
  };
  std::map<std::string, OpenChallenge> open_;
  std::map<std::string, std::string> enrolled_;
  mutable std::mutex mutex_;
  json::Value::Object challenge_;
  json::Value::Object receipt_;
  std::optional<json::Value> challenge_answer_;
  bool challenge_request_ok_ = false;
  std::vector<CompletionCheck> completions_;
};

// A well-formed lifecycle receipt as the actor service signs it (the
// signature is opaque to the desktop).
json::Value lifecycle_receipt_value(std::string_view enrollment_id);

}  // namespace quillmarsh::test_support
