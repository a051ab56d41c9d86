/*
 * Starts the desktop recorded in the evidence, detached, with a broker request link.
 */
#include "broker-helper/src/foreground_activation.hpp"

#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::broker {

// The id is appended as it stands, so callers pass one already checked by handle_broker_request.
Outcome<void> spawn_foreground_activation(const installation::BrokerInstallationEvidence& evidence,
                                          const std::string& request_id) {
  platform::SpawnRequest request(evidence.foreground.path, {"quillmarsh://keystead/requests/" + request_id});
  if (!platform::spawn_detached(request)) return fail("Quillmarsh foreground activation failed");
  return {};
}

}  // namespace quillmarsh::broker
