#pragma once

// The Actor service's portable source authorizations, on loopback: a host
// that wants to send keys to another device posts a fresh source key and its
// proof of holding it, and gets back a short-lived statement signed with the
// service's Ed25519 runtime key. As the real service does, it answers only a
// request whose gateway proof is the one of a host it knows (each host
// proves with its own key) and whose proof signature verifies with the key
// it names over the binding proof rebuilt here for that host.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/services/actor_client.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::test_support {

// Where the Actor service takes a host's request.
inline constexpr std::string_view kSourceAuthorizationsPath = "/actor/desktop/keystead/portable-source-authorizations";

// The host an authorization is for, as the service knows it.
struct SourceHostClaims {
  std::string appInstanceId;
  std::string actorRegistrationId;
  services::VerifiedApplicationIdentity identity;
};

// The request a host posted, read and checked as the service checks it: its
// contract, and its proof signature with the key it names over the binding
// proof rebuilt for `app_instance_id`. Nothing when either fails.
std::optional<key_transfer::PortableSourceAuthorizationRequest> read_proven_source_request(
    std::string_view body, std::string_view app_instance_id);

// The service's answer to a proven request of `host`: a statement that lives
// four minutes, signed with `runtime_key` under `runtime_id` (no ":" in it).
std::string signed_source_authorization(const crypto::Ed25519PrivateKey& runtime_key, std::string_view runtime_id,
                                        std::string authorization_id, const SourceHostClaims& host,
                                        const key_transfer::PortableSourceAuthorizationRequest& request);

class FakeSourceAuthorizations {
 public:
  // No ":" in it: the signature text is split at its first two colons.
  static constexpr std::string_view kRuntimeId = "actor-runtime-source-authorizations";

  // Signs as `runtime_id`: a desktop that trusts the actor fakes' key under
  // another runtime name (the development installation's) accepts it too.
  explicit FakeSourceAuthorizations(std::string runtime_id = std::string(kRuntimeId));

  // A host the service knows: its app instance, Actor registration and
  // verified application identity, and the key its gateway proofs use.
  void add_host(std::string app_instance_id, std::string actor_registration_id,
                services::VerifiedApplicationIdentity identity, std::string proof_key);

  const std::string& base_url() const { return base_url_; }
  // The runtime id and the 32 public-key bytes a desktop trusts.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> trust_keys() const;
  // Authorizations issued, by app instance, in order.
  std::vector<std::string> issued_to() const;
  std::size_t refused() const;

 private:
  struct Host {
    SourceHostClaims claims;
    HmacGatewayProofs proofs;
  };
  ScriptedAnswer authorize(const ReceivedRequest& request);

  crypto::Ed25519PrivateKey runtime_key_;
  std::string runtime_id_;
  FakeHttpService service_;
  std::string base_url_;
  mutable std::mutex lock_;
  std::vector<Host> hosts_;
  std::vector<std::string> issued_to_;
  std::size_t refused_ = 0;
  int next_id_ = 1;
};

}  // namespace quillmarsh::test_support
