// The pipe-peers target's inputs as the service and the installation write
// them: a caller policy naming the target itself, the service's replies to
// the client's two requests (and a refusal), and a valid binding.

#include <string>

#include "account-service/src/pipe_server.hpp"
#include "core/account_service/account_service_error.hpp"
#include "core/account_service/ipc.hpp"
#include "fuzz/pipe_peers.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

using namespace account_service;

void make_pipe_peers_seeds(SeedWriter& out) {
  out.write_picked("pipe_peers", "made-policy", 0,
                   "[{\"sha256\":\"@self-sha256@\",\"applicationId\":\"com.tarnwick.desktop.quillmarsh\","
                   "\"installationIdentity\":\"fuzz-installation\",\"path\":\"@self@\"}]");
  const auto reply = [](const ReplyOutcome& outcome) {
    return write_reply_text(kPipeInstallation, kPipeServerNonce, "@request-nonce@", outcome);
  };
  out.write_picked("pipe_peers", "made-reply-caller", 1,
                   reply(IpcResponse(LocalApplicationIdentity{"windows", "com.tarnwick.desktop.quillmarsh", "desk-1",
                                                              "quillmarsh-local-installation-v1"})));
  out.write_picked("pipe_peers", "made-reply-accounts", 1, reply(IpcResponse(std::vector<DeviceAccountRecord>{})));
  out.write_picked("pipe_peers", "made-reply-refusal", 1,
                   reply(AccountServiceError(AccountServiceErrorKind::Unauthorized)));
  std::string binding = std::string(kPipeNamePrefix) + "0123456789abcdef0123456789abcdef";
  binding.push_back('\0');
  binding += kPipeInstallation;
  binding.push_back('\0');
  binding += kPipeServerNonce;
  out.write_picked("pipe_peers", "made-binding", 2, binding);
  // Request bodies the service serves: an envelope of this binding asking
  // for the caller, the same with another server nonce, with another
  // installation, and a request that does not read.
  const auto envelope = [](std::string_view identity, std::string_view nonce, std::string_view request) {
    std::string text = "{\"contract\":\"" + std::string(kEnvelopeContract) + "\",\"installationIdentity\":\"" +
                       std::string(identity) + "\",\"serverNonce\":\"" + std::string(nonce) +
                       "\",\"requestNonce\":\"r-1\",\"request\":";
    return text + std::string(request) + "}";
  };
  const std::string describe = write_ipc_request(IpcRequest{DescribeCaller{}});
  out.write_picked("pipe_peers", "made-served-describe", 3, envelope(kPipeInstallation, kPipeServerNonce, describe));
  out.write_picked("pipe_peers", "made-served-other-nonce", 3, envelope(kPipeInstallation, "other-nonce", describe));
  out.write_picked("pipe_peers", "made-served-other-installation", 3,
                   envelope("other-installation", kPipeServerNonce, describe));
  out.write_picked("pipe_peers", "made-served-empty", 3, "");
  out.write_picked("pipe_peers", "made-served-unread-request", 3,
                   envelope(kPipeInstallation, kPipeServerNonce, "{\"operation\":\"no_such_operation\"}"));
}

const SeedMaker pipe_peers_seeds(make_pipe_peers_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
