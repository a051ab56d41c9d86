#include "account-service/src/pipe_server.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text/identifiers.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/frames.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;

std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reply is the last thing sent on a connection, whose descriptor is the
// only one: closing it right after ends the stream for the client just as
// shutting the writing side first would.
void send_reply_and_close(platform::PipeConnection& connection, const PipeBinding& binding, const ReplyPlan& plan) {
  const auto frame = write_reply(binding.installationIdentity, binding.serverNonce, plan.requestNonce, plan.outcome);
  // A client that has gone away loses its reply; nothing else happens.
  (void)connection.stream().write_all(frame);
  connection.stream().close();
}

}  // namespace

Outcome<std::string> derive_account_service_pipe_name(std::string_view user_identity,
                                                      std::string_view installation_identity,
                                                      std::string_view installation_nonce) {
  return installation::derive_custody_pipe_name(user_identity, installation_identity, installation_nonce,
                                                installation::kAccountServicePipePurpose);
}

Result<PipeBinding, AccountServiceError> validate_pipe_binding(std::string pipe_name, std::string installation_identity,
                                                               std::string server_nonce) {
  if (!pipe_name.starts_with(kPipeNamePrefix) || pipe_name.size() > 160 ||
      !is_bounded_identifier(installation_identity, 128) || !is_bounded_identifier(server_nonce, 128)) {
    return unexpected<AccountServiceError>(K::Unauthorized);
  }
  return PipeBinding{std::move(pipe_name), std::move(installation_identity), std::move(server_nonce)};
}

ReplyPlan answer_request_body(std::string_view body, const PipeBinding& binding,
                              const LocalApplicationIdentity& caller, const Dispatcher& dispatch) {
  auto envelope = read_request_envelope(body);
  if (!envelope) return {AccountServiceError(K::Serialization, envelope.error().sentence()), ""};
  if (envelope->contract != kEnvelopeContract || envelope->installationIdentity != binding.installationIdentity ||
      envelope->serverNonce != binding.serverNonce || !is_bounded_identifier(envelope->requestNonce, kMaxRequestNonce)) {
    return {AccountServiceError(K::Unauthorized), ""};
  }
  auto result = dispatch(std::move(envelope->request), caller);
  if (!result) return {std::move(result.error()), std::move(envelope->requestNonce)};
  return {std::move(*result), std::move(envelope->requestNonce)};
}

void serve_connection(platform::PipeConnection& connection, const PipeBinding& binding, const PeerPolicy& policy,
                      const Dispatcher& dispatch) {
  auto caller = verify_pipe_client(policy, connection);
  if (!caller) {
    // Refused before a byte of the request is read.
    send_reply_and_close(connection, binding, {std::move(caller.error()), ""});
    return;
  }
  auto body = platform::read_frame(connection.stream(), kMaxRequestBody);
  if (!body) {
    AccountServiceError error = body.error().code == platform::FrameErrc::size_invalid
                                    ? AccountServiceError(K::InvalidPublicRecord, "IPC message size")
                                    : AccountServiceError::io(body.error().cause.os_error);
    send_reply_and_close(connection, binding, {std::move(error), ""});
    return;
  }
  send_reply_and_close(connection, binding, answer_request_body(as_text(*body), binding, *caller, dispatch));
}

Result<IpcResponse, AccountServiceError> OperationTurns::run(platform::PipeConnection& connection,
                                                             const Dispatcher& dispatch, IpcRequest request,
                                                             const LocalApplicationIdentity& caller) {
  std::unique_lock turn(one_operation_, std::defer_lock);
  // Read, checked and now waiting: the caller's wait began about as the
  // request arrived.
  if (!turn.try_lock_for(start_wait_)) return unexpected<AccountServiceError>(K::VaultBusy);
  // A caller that has stopped waiting is told nothing more; what it asked
  // for is not done behind its back.
  if (connection.stream().peer_has_gone()) return unexpected<AccountServiceError>(K::VaultBusy);
  return dispatch(std::move(request), caller);
}

AccountServiceError serve_account_service_pipe(const PipeBinding& binding, const PeerPolicy& policy,
                                               const Dispatcher& dispatch, ConnectionLimits limits) {
  auto server = platform::PipeServer::listen(binding.pipeName);
  if (!server) return AccountServiceError(K::Unauthorized);
  // Each connection is verified and read on a worker, so a client that is
  // slow to send holds up only itself; the operations run one at a time, as
  // the vault they change is one, each while its caller still waits.
  OperationTurns turns(limits.start);
  // The workers are started once and each waits in the accept itself: every
  // connection goes to one waiting worker, the one free last, which serves
  // it. So no connection waits for a thread to start or costs a second
  // thread's wake-up, and connections one after another are served by a
  // worker whose memory is still in the caches. A worker accepts only when
  // free, so at most kMaxConnectionWorkers connections are served at once
  // and the rest wait in the pipe's queue; a client that sends nothing holds
  // its worker only until its read bound cuts it off.
  std::atomic<bool> ended{false};
  const auto work = [&] {
    while (!ended.load()) {
      auto connection = server->accept(std::nullopt, platform::StreamTimeouts{limits.read, limits.write});
      if (!connection) {
        if (connection.error().code == platform::PlatformErrc::busy) {
          ended.store(true);
          return;
        }
        // A failed connect ends only that connection; a short pause keeps a
        // listener in trouble from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const Dispatcher on_its_turn = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
        return turns.run(*connection, dispatch, std::move(request), caller);
      };
      serve_connection(*connection, binding, policy, on_its_turn);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < kMaxConnectionWorkers; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // served by the workers there are, this thread among them
    }
  }
  work();
  // Once the pipe can no longer be served, every connection taken is served
  // to its end before the service says so.
  for (auto& worker : workers) worker.join();
  return AccountServiceError(K::Unauthorized);
}

}  // namespace quillmarsh::account_service
