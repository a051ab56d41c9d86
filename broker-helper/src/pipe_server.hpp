#pragma once

// The serving mode: prove the installation intact (evidence, registry,
// digests of both installed executables), then serve the per-user broker
// pipe one connection at a time. Each connection must come from a process
// of this user (in whichever audit session) that runs the installed desktop
// executable, judged by the image the process runs; it carries one request.
// A refused connection is one line on standard error and no reply; only a
// failure that makes serving impossible ends the loop.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "broker-helper/src/broker_frames.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/broker_registration.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace quillmarsh::broker {

// A client gets this long to send its request (and to take the reply), so
// a silent client cannot hold the single pipe for good.
inline constexpr std::chrono::milliseconds kBrokerClientDeadline{5000};

// LOCALAPPDATA joined with "Quillmarsh/Broker/broker-installation.json".
Outcome<std::string> broker_installation_evidence_path();

// What serving holds for its whole life.
struct BrokerServerState {
  installation::BrokerInstallationEvidence evidence;
  installation::BrokerRegistration registration;
  std::string pipe_name;
};

// The start checks, in order; the first failure is returned.
Outcome<BrokerServerState> start_broker_server(const std::string& evidence_path);

// The caller check of one connection (the installation is checked again
// first, so both digests are recomputed per connection).
Outcome<void> verify_broker_peer(const BrokerServerState& state, const platform::PipeConnection& connection);

// One verified connection's request and reply; the failure is the rejection
// text.
Outcome<void> serve_broker_connection(const BrokerServerState& state, platform::PipeConnection& connection,
                                      DeliveredBrokerRequests& delivered, const ForegroundStarter& start);

using RejectionSink = std::function<void(std::string_view line)>;

// Serves until serving is impossible; the failure that stopped it.
Failure serve_broker_pipe(const std::string& evidence_path, const RejectionSink& reject,
                          const ForegroundStarter& start);

}  // namespace quillmarsh::broker
