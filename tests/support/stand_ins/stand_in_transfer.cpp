#include "tests/support/stand_ins/stand_in_transfer.hpp"

#include <stdexcept>
#include <vector>

#include "base/json/writer.hpp"
#include "tests/support/fake_source_authorizations.hpp"

namespace quillmarsh::test_support {

namespace {

// The stand-in actor attests with the key of the actor fakes (made from
// this seed); its trusted id names the runtime under the installation's
// prefix, and a signature names the runtime alone.
constexpr std::uint8_t kAttestationSeedByte = 0x5a;
constexpr std::string_view kRuntimePrefix = "actor-runtime:";

ScriptedAnswer refusal(int status, std::string_view why) {
  return ScriptedAnswer::json(status, json::write_compact(json::Value(json::Value::Object{{"error", std::string(why)}})));
}

}  // namespace

StandInTransfer::StandInTransfer(const FakeUserauth& userauth, const NativeKeysteadActors& actors,
                                 FakeHttpService& actor_service)
    : userauth_(userauth),
      runtime_key_(crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, kAttestationSeedByte)).value()) {
  const auto keys = actors.attestation_keys();
  const auto bytes = runtime_key_.public_key().bytes();
  if (keys.size() != 1 || !keys.begin()->first.starts_with(kRuntimePrefix) ||
      keys.begin()->second != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
    throw std::logic_error("the stand-in actor attests with another key than the source authorizations");
  }
  runtime_id_ = keys.begin()->first.substr(kRuntimePrefix.size());
  actor_service.handle("POST", std::string(kSourceAuthorizationsPath),
                       [this](const ReceivedRequest& request) { return answer(request); });
}

ScriptedAnswer StandInTransfer::answer(const ReceivedRequest& request) {
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) return refusal(401, "gateway_proof_required");
  const GatewayCaller& caller = *vouched->caller;
  auto proven = read_proven_source_request(request.body, caller.app_instance_id);
  if (!proven) return refusal(400, "source authorization proof is invalid");
  const SourceHostClaims host{caller.app_instance_id, caller.actor_registration_id,
                              services::VerifiedApplicationIdentity{caller.platform, caller.application_id,
                                                                    caller.signer_identity}};
  // One statement per invitation the host names: the id ties it to that.
  return ScriptedAnswer::json(
      200, signed_source_authorization(runtime_key_, runtime_id_, "psa_" + proven->invitationId, host, *proven));
}

}  // namespace quillmarsh::test_support
