/*
 * Proves the installation once, derives the pipe name from it, and then loops over connections:
 * check the peer, read a frame, handle it, reply, close. BrokerServerState is filled at the start
 * and only read afterwards, while the set of delivered requests is shared by all connections of
 * the loop. The peer check has to come before the frame is read, because serve_broker_connection
 * itself does not ask who is calling.
 */
#include "broker-helper/src/pipe_server.hpp"

#include <cstdlib>

#include "base/crypto/hash.hpp"
#include "broker-helper/src/provisioning.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/registry.hpp"

namespace quillmarsh::broker {
namespace {

namespace pf = quillmarsh::platform;
using installation::BrokerInstallationEvidence;
using installation::InstalledBrokerComponent;

constexpr std::string_view kEvidenceRelative = "Quillmarsh/Broker/broker-installation.json";

// Needs evidence that has already been read, since the two component paths in it are handed to the
// registry reader.
Outcome<installation::BrokerRegistration> read_registration(const BrokerInstallationEvidence& evidence,
                                                            const std::string& evidence_path) {
  auto registry = pf::current_user_registry();
  if (!registry) return fail("Quillmarsh broker registry evidence is unavailable");
  return installation::read_broker_registration_evidence(
      **registry, installation::BrokerRegistrationPaths{evidence.foreground.path, evidence.brokerHelper.path},
      evidence_path);
}

// Works on the evidence and registration held in the state; the evidence file and the registry
// entries are read once, in start_broker_server.
Outcome<void> verify_broker_registration(const BrokerServerState& state) {
  return installation::check_broker_installation(state.evidence, kEvidencePlatform,
                                                 state.registration.protocol_handler_path,
                                                 state.registration.run_value_name);
}

// Whether a component's recorded path names the running image. The image
// path is canonical; the recorded one is made so before the comparison.
bool names_image(const InstalledBrokerComponent& component, const std::string& image_path) {
  // A recorded path that cannot be made canonical matches nothing, so a removed component refuses
  // the peer instead of raising an error of its own.
  auto canonical = pf::canonical_path(component.path);
  return canonical && pf::same_path(*canonical, image_path);
}

}  // namespace

Outcome<std::string> broker_installation_evidence_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  // Unset and empty are treated alike, and a relative value is refused below, as it would make the
  // evidence location depend on the working directory.
  if (local == nullptr || *local == '\0') return fail("LOCALAPPDATA is required for the Quillmarsh broker helper");
  if (!pf::is_absolute_path(local)) return fail("LOCALAPPDATA must be an absolute directory");
  return pf::join_path(local, kEvidenceRelative);
}

// Each step feeds the next: the evidence supplies the paths for the registry read, both are needed
// for the check, and only checked evidence goes into the pipe name.
Outcome<BrokerServerState> start_broker_server(const std::string& evidence_path) {
  BrokerServerState state;
  auto evidence = installation::read_broker_installation_evidence(evidence_path, kEvidencePlatform);
  if (!evidence) return unexpected(evidence.error());
  state.evidence = std::move(*evidence);
  auto registration = read_registration(state.evidence, evidence_path);
  if (!registration) return unexpected(registration.error());
  state.registration = std::move(*registration);
  if (auto verified = verify_broker_registration(state); !verified) return unexpected(verified.error());
  const std::string user = pf::current_user_identity();
  if (user.empty()) return fail("Quillmarsh broker helper user SID is invalid");
  // The name depends on the user, the installation identity and the nonce. Provisioning draws a
  // new nonce, so a helper started before it keeps listening under the name derived from the old
  // one.
  auto name = installation::derive_custody_pipe_name(user, state.evidence.installationIdentity,
                                                     state.evidence.installationNonce, installation::kBrokerPipePurpose);
  if (!name) return unexpected(name.error());
  state.pipe_name = std::move(*name);
  return state;
}

Outcome<void> verify_broker_peer(const BrokerServerState& state, const pf::PipeConnection& connection) {
  if (auto verified = verify_broker_registration(state); !verified) return verified;
  auto peer = connection.peer();
  if (!peer || peer->pid() == 0) {
    return fail("Quillmarsh broker helper peer session is invalid");
  }
  const std::string self_user = pf::current_user_identity();
  // Both identities must be present before they are compared, since two empty strings would be
  // equal and pass as the same user.
  if (peer->user_identity().empty() || self_user.empty()) {
    return fail("Quillmarsh broker helper token user is unavailable");
  }
  if (peer->user_identity() != self_user) return fail("Quillmarsh broker helper peer user is invalid");
  // A reference into the peer object, which therefore has to outlive the path checks below.
  const std::string& image = peer->executable_path();
  if (image.empty()) return fail("Quillmarsh broker helper peer executable is unavailable");
  // The foreground is looked at first: the first component that names the
  // image decides, and only the desktop may ask.
  const InstalledBrokerComponent* matched = nullptr;
  for (const auto* component : {&state.evidence.foreground, &state.evidence.brokerHelper}) {
    if (names_image(*component, image)) {
      matched = component;
      break;
    }
  }
  // Covers two cases with one answer: an image that is neither component, and the helper itself,
  // which is installed but has the role "broker_helper".
  if (matched == nullptr || matched->role != "foreground") {
    return fail("Quillmarsh broker helper peer is not an installed client");
  }
  // The digest is of the image the process runs, read through the process
  // itself, not of whatever the path names by now.
  auto digest = peer->executable_sha256(installation::kBrokerComponentMaxBytes);
  if (!digest) {
    if (digest.error().code == pf::PlatformErrc::too_large) return fail("broker installed component is too large");
    return fail("broker installed component is unreadable");
  }
  // A matching path alone is not enough: the running image must also have the digest recorded at
  // provisioning.
  if (crypto::to_hex(*digest) != state.evidence.foreground.sha256) {
    return fail("Quillmarsh broker helper peer digest is not trusted");
  }
  return {};
}

Outcome<void> serve_broker_connection(const BrokerServerState& state, pf::PipeConnection& connection,
                                      DeliveredBrokerRequests& delivered, const ForegroundStarter& start) {
  auto value = read_broker_frame(connection.stream());
  if (!value) return unexpected(value.error());
  auto reply = handle_broker_request(*value, delivered, state.evidence, start);
  // Flattens the typed error into its sentence, because the loop reports every refusal as one line
  // of text.
  if (!reply) return fail(reply.error().sentence());
  return write_broker_reply(connection.stream(), *reply);
}

Failure serve_broker_pipe(const std::string& evidence_path, const RejectionSink& reject,
                          const ForegroundStarter& start) {
  auto state = start_broker_server(evidence_path);
  if (!state) return state.error();
  // A second serving helper of this user and installation finds the name
  // taken and ends here, while the first keeps serving.
  auto server = pf::PipeServer::listen(state->pipe_name);
  if (!server) return Failure{"Quillmarsh broker Windows handle is unavailable"};
  // Lives outside the loop so that a repeat arriving on a later connection is recognised; a
  // restarted helper begins with an empty set.
  DeliveredBrokerRequests delivered;
  const pf::StreamTimeouts deadlines{kBrokerClientDeadline, kBrokerClientDeadline};
  for (;;) {
    auto connection = server->accept(std::nullopt, deadlines);
    if (!connection) {
      // Only an os_error from accept ends serving. Other codes concern a single attempt, so the
      // loop goes on to the next one.
      if (connection.error().code == pf::PlatformErrc::os_error) {
        return Failure{"Quillmarsh broker Windows handle is unavailable"};
      }
      continue;
    }
    // One result runs through both steps: a refused peer skips the second, and either failure
    // reaches the same rejection line.
    Outcome<void> served = verify_broker_peer(*state, *connection);
    if (served) served = serve_broker_connection(*state, *connection, delivered, start);
    if (!served) reject("Quillmarsh broker helper rejected a local request: " + served.error().message);
    // Reached after success and refusal alike, so the stream is closed before the next accept.
    connection->stream().close();
  }
}

}  // namespace quillmarsh::broker
