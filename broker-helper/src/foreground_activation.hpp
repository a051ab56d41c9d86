#pragma once

// Brings the desktop forward with one broker request: the installed desktop
// executable is started with the request's link as its only argument. The
// desktop's own start hands the link to an instance that already runs.

#include <string>

#include "base/core/result.hpp"
#include "core/installation/broker_evidence.hpp"

namespace quillmarsh::broker {

// Failure: "Quillmarsh foreground activation failed" (the system's reason
// is dropped). The started process is never waited for.
Outcome<void> spawn_foreground_activation(const installation::BrokerInstallationEvidence& evidence,
                                          const std::string& request_id);

}  // namespace quillmarsh::broker
