#pragma once

// A fake authentication service on loopback for a new account made on this
// computer, and for that account's Persona afterwards. Before it answers the
// device-native start it checks what the real service would: the challenge
// request's exact text (members in their declared order, compact), the proof
// of work over the app instance's identity, and on the session bootstrap a
// challenge it issued, the sorted compact request and the app instance's DER
// signature over the proof text, verified with the public key the challenge
// request named. The session it issues echoes the app instance's identity;
// tests may spoil the challenge or the answer. The Persona resource answers
// only requests that carry an issued session's bearer token and its identity
// headers. Browser sign-in is served too: the authorization page sends the
// browser back to the desktop's loopback address with a fresh code, and the
// code is exchanged for a session only with its PKCE verifier, the same
// redirect address and the app instance's signature over the exchange. With
// the approval page on, the authorization page is a small page on which a
// person presses Approve before the browser is sent back.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_session_refresh.hpp"

namespace quillmarsh::test_support {

struct NativeAccountCheck {
  std::string path;
  bool shape_ok = false;      // exact members, contract, written as the client must
  bool work_ok = false;       // challenge only
  bool signature_ok = false;  // bootstrap only
  std::string binding_digest;
  std::string proof_text;  // bootstrap only, as the service rebuilt it
};

// The key the authentication service signs the routing attestations of the
// sessions it issues with, the id its attestations name it by, and its
// realm: what an actor service that trusts this service holds.
struct RouteSigningKey {
  const crypto::Ed25519PrivateKey* key = nullptr;
  std::string key_id;
  std::string realm_id;
};

// Whether `attestation` is a routing attestation of the service's form
// ("quillmarsh-native-session-route-v1", an Ed25519 signature over the
// claims, exactly the six claims) for the access token `token`, signed by
// `key` under `key_id`.
bool route_attestation_holds(std::string_view attestation, std::string_view token,
                             const crypto::Ed25519PublicKey& key, std::string_view key_id);

class FakeNativeAccount {
 public:
  explicit FakeNativeAccount(ServiceTls tls = ServiceTls::None);
  // Adds the two routes to a service that serves others too.
  explicit FakeNativeAccount(FakeHttpService& http);

  FakeHttpService& http() { return *http_; }
  std::string base_url() const { return http_->base_url(); }

  // The challenge's lifetime ahead of the service's own clock, in seconds.
  void set_challenge_lifetime_seconds(int seconds);
  // The actor service address a browser sign-in's session names.
  void set_actor_base_url(std::string url) {
    std::lock_guard lock(mutex_);
    actor_base_url_ = std::move(url);
  }
  // The issued session's expiresAt text.
  void set_session_expiry(std::string expires_at);
  void spoil_challenge(std::function<void(json::Value::Object&)> spoil);
  void spoil_answer(std::function<void(json::Value::Object&)> spoil);

  // Session refresh: a session it issued is renewed for the app instance
  // that proves it holds it (the refresh fake's checks), under a new token
  // with a signed routing attestation; the old token is no longer good.
  // The key signs the attestations (a key of its own when none is given);
  // a refreshed session lasts the given seconds (7 days when not set).
  void set_route_signing_key(RouteSigningKey key);
  const crypto::Ed25519PublicKey& route_public_key() const;
  void set_refreshed_session_lifetime_seconds(std::int64_t seconds);
  FakeSessionRefresh& session_refresh() { return *refresh_; }
  // Changes to a refresh answer just before it is sent.
  void spoil_refresh_answer(std::function<void(json::Value::Object&)> spoil);

  // The authorization page asks a person to approve (as in `make run`)
  // instead of sending the browser straight back (as the tests' browser).
  void use_approval_page(bool on) {
    std::lock_guard lock(mutex_);
    approval_page_ = on;
  }

  // What lasts across a restart of the service: the holders of the issued
  // tokens and their Personas, as a JSON object; and back. A state that is not
  // such an object is refused and changes nothing.
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

  std::vector<NativeAccountCheck> checks() const;
  // Code exchanges refused, for any reason.
  std::size_t refused_exchanges() const;
  // Persona requests refused for their token or identity headers.
  std::size_t refused_persona_requests() const;
  // The access token of the last session issued.
  std::string issued_token() const;
  // The account a session's bearer belongs to.
  struct HeldAccount {
    std::string principal_id;
    std::string account_space_id;
    friend bool operator==(const HeldAccount&, const HeldAccount&) = default;
  };
  // The account of the session an issued access token stands for.
  std::optional<HeldAccount> account_of(std::string_view token) const;
  // The access token of a session of a new account, as the service's own
  // web page holds one for a person signed in there on another device (no
  // app instance of a desktop).
  std::string issue_web_session();
  // A fresh authorization code for what an authorization page was asked
  // (its query pairs by name), exchanged like one the page issued. With an
  // account, the session the code is exchanged for joins that account (a
  // device of its own, in the account's principal and account space)
  // instead of a new one.
  std::string issue_authorization_code(std::map<std::string, std::string> asked,
                                       std::optional<HeldAccount> joins = std::nullopt);
  // Whether the request carries an issued session's bearer token and that
  // session's identity headers, as the Persona resource requires.
  bool holds_session(const ReceivedRequest& request) const;

  // The holder of the session whose bearer token a request carries: who the
  // session was issued to, as the service recorded it when it issued it.
  struct SessionHolder {
    std::string device_id;
    std::string principal_id;
    std::string actor_registration_id;
    std::string app_instance_id;
    std::string app_instance_public_key;
    std::string application_id;
    std::string platform;
    std::string account_space_id;
    std::string signer_identity;
    // The routing attestation issued with the token (empty: none); a
    // request under a session that has one must carry it in the routing
    // header, one that has none must carry no such header.
    std::string routing_attestation;
  };
  std::optional<SessionHolder> session_holder(const ReceivedRequest& request) const;
  // The holder of an issued access token, as the service recorded it.
  std::optional<SessionHolder> holder_of_token(std::string_view token) const;
  // A Persona made under the session of `token`, as the person makes one
  // on the service's page, and chosen there: its id, or none for a token
  // the service did not issue or an empty name. Every session of the
  // account is offered it.
  std::optional<std::string> add_persona(std::string_view token, std::string display_name);
  // The ids of the Personas made for a principal, under any of its
  // sessions, each once.
  std::vector<std::string> persona_ids(const std::string& principal_id) const;
  // A further session of the account whose session `principal_id`,
  // `registration_id`, `app_instance_id` and its key name, for that app
  // instance under a new token (its Personas with it), as the service issues one once
  // an existing host of that account approved the app instance: the token
  // and its holder. The earlier session stays good. Nothing when the
  // service issued no such session.
  struct FurtherSession {
    std::string access_token;
    SessionHolder holder;
  };
  std::optional<FurtherSession> issue_further_session(const std::string& principal_id,
                                                      const std::string& registration_id,
                                                      const std::string& app_instance_id,
                                                      const std::string& app_instance_public_key);
  // The session of `token` moved under a new token with a signed routing
  // attestation (in the holder), as the service moves a session once it
  // applied an authority transition of it: the old token is good no longer.
  // Nothing for a token the service did not issue.
  std::optional<FurtherSession> move_session(std::string_view token);

 private:
  void add_routes();
  ScriptedAnswer on_challenge(const ReceivedRequest& request);
  ScriptedAnswer on_bootstrap(const ReceivedRequest& request);
  ScriptedAnswer on_persona(const ReceivedRequest& request);
  ScriptedAnswer on_authorize(const ReceivedRequest& request);
  ScriptedAnswer on_approve(const ReceivedRequest& request);
  ScriptedAnswer on_code_exchange(const ReceivedRequest& request);
  // Sends the browser back to the desktop with a fresh code for what it asked.
  ScriptedAnswer send_back_with_code(std::map<std::string, std::string> asked);
  // Records the bearer of a new token and gives the token.
  struct Holder;
  std::string issue_holder(Holder holder);
  // The answer to a proven refresh of `scope`; none when no session it
  // issued is that scope's.
  std::optional<json::Value::Object> refreshed_answer(const json::Value& scope);
  std::string sign_route(std::string_view token, std::string_view application_id);
  // The holder of the request's bearer token, when the request carries its
  // routing attestation as the session requires. Under the mutex.
  const Holder* holder_of(const ReceivedRequest& request) const;

  std::optional<FakeHttpService> own_;
  FakeHttpService* http_;
  mutable std::mutex mutex_;
  int challenge_lifetime_ = 60;
  std::string session_expiry_ = "2100-01-01T00:00:00Z";
  std::string actor_base_url_ = "https://actor.example/";
  std::function<void(json::Value::Object&)> spoil_challenge_;
  std::function<void(json::Value::Object&)> spoil_answer_;
  struct Issued {
    std::string challenge_id;
    std::string nonce;
    std::string binding_digest;
    json::Value binding;
  };
  std::vector<Issued> issued_;
  std::vector<NativeAccountCheck> checks_;
  std::string issued_token_;
  // What the bearer of each issued token is.
  struct Holder {
    std::string device_id;
    std::string principal_id;
    std::string registration_id;
    std::vector<std::pair<std::string, std::string>> personas;  // id, display name
    std::string default_persona;
    // The app instance the session was issued to (empty in a state kept
    // before these were recorded).
    std::string app_instance_id;
    std::string app_instance_public_key;
    std::string application_id;
    std::string platform;
    std::string account_space_id;
    std::string signer_identity;
    std::string routing_attestation;  // empty: none
  };
  std::map<std::string, Holder> holders_;
  std::optional<crypto::Ed25519PrivateKey> own_route_key_;
  RouteSigningKey route_key_;
  std::int64_t refreshed_lifetime_ = 7 * 24 * 3600;
  std::function<void(json::Value::Object&)> spoil_refresh_answer_;
  std::unique_ptr<FakeSessionRefresh> refresh_;
  // Authorization codes issued by the page, with what the page was asked.
  std::map<std::string, std::map<std::string, std::string>> codes_;
  // The account a code's session joins, for codes issued so.
  std::map<std::string, HeldAccount> joining_;
  bool approval_page_ = false;
  // Authorization requests shown on the approval page, by the page's id.
  std::map<std::string, std::map<std::string, std::string>> awaiting_approval_;
  std::size_t refused_persona_ = 0;
  std::size_t refused_exchanges_ = 0;
};

}  // namespace quillmarsh::test_support
