#pragma once

// A fake authentication service on loopback for source-absent admission. It
// checks what the real service would before it answers: the request's shape
// and fixed texts, the request digest recomputed from the body it received,
// the app instance's ES256 proof over the digest made with the key the
// request names, and the headers. A recovery-target request that passes is
// answered with a recovery target signed by the service's Ed25519 issuer key;
// an admission request that passes and names the target issued last gets the
// admission answer. A request that fails a check gets 400.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

// Canonical JSON written here independently of the product's writer: compact,
// object keys ascending by bytes, the escapes of the system's JSON writer.
std::string admission_canonical_json(const json::Value& value);

struct AdmissionRequestCheck {
  std::string path;
  bool content_type_ok = false;
  bool cache_control_ok = false;  // no-store on the recovery-target request, absent on the admission
  bool no_bearer = false;         // neither request carries a session
  bool shape_ok = false;
  bool digest_ok = false;
  bool signature_ok = false;
  std::string request_digest;
  bool all_ok() const {
    return content_type_ok && cache_control_ok && no_bearer && shape_ok && digest_ok && signature_ok;
  }
};

class AdmissionFakeUserauth {
 public:
  explicit AdmissionFakeUserauth(ServiceTls tls = ServiceTls::None);

  FakeHttpService& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }

  // The issuer the recovery targets name and are signed by.
  std::string issuer_realm_id = "auth-realm-1";
  std::string issuer_runtime_id = "auth-runtime-1";
  std::string issuer_key_id = "issuer-key-1";
  std::array<std::uint8_t, 32> issuer_public_key() const;

  // What the service states beyond the requester's own data. Offsets are
  // from the request's issuedAt. The replacement authentication service is
  // this service unless set.
  std::string replacement_actor_member_id = "member-0001";
  std::string replacement_actor_origin = "https://actor.example";
  std::string replacement_actor_runtime_id = "actor-runtime-1";
  std::string replacement_actor_trust_key_ref = "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  std::optional<std::string> replacement_userauth_origin;
  std::string witness_digest = "sha256:" + std::string(64, 'A');
  std::int64_t source_loss_offset = -10;
  std::int64_t expires_offset = 60;

  // Edits of the issued record: before signing (the service means it) and
  // after (a forgery or a fault on the way).
  std::function<void(json::Value::Object&)> before_signing;
  std::function<void(json::Value::Object&)> after_signing;
  // Edits of the admission answer.
  std::function<void(json::Value::Object&)> edit_admission_answer;

  std::vector<AdmissionRequestCheck> checks() const;
  // The last recovery target text issued.
  std::string last_record() const;

 private:
  ScriptedAnswer on_recovery_target(const ReceivedRequest& request);
  ScriptedAnswer on_admission(const ReceivedRequest& request);

  FakeHttpService http_;
  std::vector<std::uint8_t> issuer_seed_;
  mutable std::mutex mutex_;
  std::vector<AdmissionRequestCheck> checks_;
  std::optional<json::Value> issued_;  // the last target issued, as sent
  std::string last_record_;
};

}  // namespace quillmarsh::test_support
