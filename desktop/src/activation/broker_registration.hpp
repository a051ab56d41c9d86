#pragma once

// The registry check of the broker installation is shared with the broker
// helper, which makes the same check before it serves; the desktop keeps
// using it under its own names.

#include "core/installation/broker_registration.hpp"

namespace quillmarsh::desktop {

using installation::BrokerRegistration;
using installation::BrokerRegistrationPaths;
using installation::kBrokerRunValueName;
using installation::kRunKey;
using installation::kSchemeCommandKey;
using installation::query_registry_value;
using installation::read_broker_registration_evidence;

}  // namespace quillmarsh::desktop
