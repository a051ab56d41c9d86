#pragma once

// The stand-in actor's side of a Keystead host approving another
// application's ask to join its device account: "POST
// /actor/desktop/device-account/bootstrap-requests" records the ask as the
// host hands it over (answered with the actor's request: the ask, its
// contract, the host's app instance as the source, "pending"), and "POST
// .../bootstrap-requests/<id>/decision" with {"approved":true} approves it
// and issues the one grant the asking application collects through the
// account service: bound to the ask's app instance, key, challenge and
// runtime families, to the host's registration, account space (at the
// revision the account record holds) and device family, valid until the ask
// expires. Only the host that recorded an ask may decide it, and every
// request needs a gateway proof the authentication service vouched for
// exactly that request of the host's session. GET kControlPath lists the
// grants issued ({"grants":[{"grantId","requestId","targetApplicationId"}]}),
// for a development run to see what the service did. Kept in memory only.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInAppBootstrap {
 public:
  static constexpr std::string_view kControlPath = "/stand-in/device-account/bootstrap-grants";

  StandInAppBootstrap(NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInAppBootstrap(const StandInAppBootstrap&) = delete;
  StandInAppBootstrap& operator=(const StandInAppBootstrap&) = delete;

 private:
  struct Ask {
    std::string source_app_instance_id;
    json::Value::Object request;
    bool decided = false;
  };

  ScriptedAnswer record(const ReceivedRequest& request);
  ScriptedAnswer decide(const ReceivedRequest& request, const std::string& request_id);
  ScriptedAnswer grants();

  NativeKeysteadActors& actors_;
  FakeHttpService& actor_service_;
  std::mutex mutex_;
  std::map<std::string, Ask> asks_;  // by the actor's request id
  json::Value::Array issued_;
};

}  // namespace quillmarsh::test_support
