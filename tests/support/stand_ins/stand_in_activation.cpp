/*
 * Serves the first native host activation route: each request first tries to use up a scheduled
 * outage, and only when none is left goes on to the native actors for its answer.
 */
#include "tests/support/stand_ins/stand_in_activation.hpp"

#include <string>

#include "core/host/first_native_host.hpp"

namespace quillmarsh::test_support {

StandInActivation::StandInActivation(NativeKeysteadActors& actors, FakeHttpService& actor_service)
    : actors_(actors), outages_(actor_service, kControlPath) {
  actor_service.handle("POST", std::string(host::kFirstNativeHostActivationsPath),
                       [this](const ReceivedRequest& request) { return activation(request); });
}

ScriptedAnswer StandInActivation::activation(const ReceivedRequest& request) {
  if (outages_.take()) return StandInOutages::outage();
  return actors_.answer(request);
}

}  // namespace quillmarsh::test_support
