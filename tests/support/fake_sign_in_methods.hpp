#pragma once

// The authentication service's sign-in method routes, added to a fake
// service: the listing and the management hand-off on one path (told apart
// by the method), and the native method removal (challenge, then confirm).
// Each request must carry the accepted bearer token and the holder's device,
// principal and registration headers. A challenge binds the claims the
// service knows about the holder; a confirmation is accepted only for the
// last challenge issued for its method, signed over the proof message with
// the key the binding names.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

class FakeSignInMethods {
 public:
  struct Holder {
    std::string token;
    std::string device_id;
    std::string principal_id;
    std::string registration_id;
  };

  explicit FakeSignInMethods(FakeHttpService& http);

  void accept(Holder holder);
  // Accepts whoever the check accepts instead of the one holder (the
  // stand-in services ask the account fake about the sessions it issued).
  void accept_when(std::function<bool(const ReceivedRequest&)> check);
  // The nine binding claims besides `method` that every challenge carries.
  void set_binding(json::Value::Object claims);
  // The claims of the session a request holds instead of the one set above
  // (the stand-in services: every session its own app instance and key);
  // nothing leaves the one set above.
  void bind_when(std::function<std::optional<json::Value::Object>(const ReceivedRequest&)> binding);
  void set_listing(ScriptedAnswer answer);
  // The listing built for each request from the methods removed so far,
  // instead of the one set above (the stand-in services: a removed method
  // is listed no more).
  void list_when(std::function<ScriptedAnswer(const std::vector<std::string>& removed)> listing);
  void set_handoff(ScriptedAnswer answer);
  // Changes an issued challenge (the record and the token payload) before it
  // is sent; the token is re-encoded from the changed payload.
  void spoil_challenge(std::function<void(json::Value::Object& challenge, json::Value::Object& payload)> spoil);
  // The answer to a well-formed confirmation; by default the fixed receipt.
  void set_receipt(std::optional<json::Value> receipt);

  // Requests refused for their token or headers.
  std::size_t refused() const;
  std::size_t challenges_issued() const;
  // Confirmations whose challenge and signature were accepted.
  std::vector<std::string> removed() const;
  std::vector<json::Value> confirmation_bodies() const;

 private:
  bool holder_ok(const ReceivedRequest& request);
  ScriptedAnswer on_remove(const ReceivedRequest& request);

  mutable std::mutex mutex_;
  Holder holder_;
  std::function<bool(const ReceivedRequest&)> accept_when_;
  json::Value::Object binding_;
  std::function<std::optional<json::Value::Object>(const ReceivedRequest&)> bind_when_;
  ScriptedAnswer listing_ = ScriptedAnswer::json(404, "{}");
  std::function<ScriptedAnswer(const std::vector<std::string>&)> list_when_;
  ScriptedAnswer handoff_ = ScriptedAnswer::json(404, "{}");
  std::function<void(json::Value::Object&, json::Value::Object&)> spoil_;
  std::optional<json::Value> receipt_;
  std::map<std::string, std::string> issued_;  // method and binding key -> challenge id
  std::size_t refused_ = 0;
  std::size_t challenges_ = 0;
  std::vector<std::string> removed_;
  std::vector<json::Value> confirmations_;
};

}  // namespace quillmarsh::test_support
