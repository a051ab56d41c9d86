#pragma once

// A fake authentication service for the device-native start of a new
// account on loopback. Before it answers it checks what the real service
// would: the challenge request's exact text (members in their declared
// order, compact), the proof of work over the app instance's identity, and
// on the session bootstrap a challenge it issued, the sorted compact request
// and the app instance's DER signature over the proof text, verified with
// the public key the challenge request named. The session it issues echoes
// the app instance's identity; tests may spoil the challenge or the answer.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

struct DeviceNativeStartCheck {
  std::string path;
  bool shape_ok = false;      // exact members, contract, written as the client must
  bool work_ok = false;       // challenge only
  bool signature_ok = false;  // bootstrap only
  std::string binding_digest;
  std::string proof_text;  // bootstrap only, as the service rebuilt it
};

class FakeDeviceNativeStart {
 public:
  explicit FakeDeviceNativeStart(ServiceTls tls = ServiceTls::None);
  // Adds the two routes to a service that serves others too.
  explicit FakeDeviceNativeStart(FakeHttpService& http);

  FakeHttpService& http() { return *http_; }
  std::string base_url() const { return http_->base_url(); }

  // The challenge's lifetime ahead of the service's own clock, in seconds.
  void set_challenge_lifetime_seconds(int seconds);
  // The issued session's expiresAt text.
  void set_session_expiry(std::string expires_at);
  void spoil_challenge(std::function<void(json::Value::Object&)> spoil);
  void spoil_answer(std::function<void(json::Value::Object&)> spoil);

  std::vector<DeviceNativeStartCheck> checks() const;
  // The access token of the last session issued.
  std::string issued_token() const;

 private:
  void add_routes();
  ScriptedAnswer on_challenge(const ReceivedRequest& request);
  ScriptedAnswer on_bootstrap(const ReceivedRequest& request);

  std::optional<FakeHttpService> own_;
  FakeHttpService* http_;
  mutable std::mutex mutex_;
  int challenge_lifetime_ = 60;
  std::string session_expiry_ = "2100-01-01T00:00:00Z";
  std::function<void(json::Value::Object&)> spoil_challenge_;
  std::function<void(json::Value::Object&)> spoil_answer_;
  struct Issued {
    std::string challenge_id;
    std::string nonce;
    std::string binding_digest;
    json::Value binding;
  };
  std::vector<Issued> issued_;
  std::vector<DeviceNativeStartCheck> checks_;
  std::string issued_token_;
};

}  // namespace quillmarsh::test_support
