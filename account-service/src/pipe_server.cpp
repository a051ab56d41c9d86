#include "account-service/src/pipe_server.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text/identifiers.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/frames.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;

std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void send_reply(platform::PipeConnection& connection, const PipeBinding& binding, const ReplyPlan& plan) {
  const auto frame = write_reply(binding.installationIdentity, binding.serverNonce, plan.requestNonce, plan.outcome);
  // A client that has gone away loses its reply; nothing else happens.
  (void)connection.stream().write_all(frame);
  connection.stream().close_write();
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
    send_reply(connection, binding, {std::move(caller.error()), ""});
    connection.stream().close();
    return;
  }
  auto body = platform::read_frame(connection.stream(), kMaxRequestBody);
  if (!body) {
    AccountServiceError error = body.error().code == platform::FrameErrc::size_invalid
                                    ? AccountServiceError(K::InvalidPublicRecord, "IPC message size")
                                    : AccountServiceError::io(body.error().cause.os_error);
    send_reply(connection, binding, {std::move(error), ""});
    connection.stream().close();
    return;
  }
  send_reply(connection, binding, answer_request_body(as_text(*body), binding, *caller, dispatch));
  connection.stream().close();
}

namespace {

// Counts the connections being served and makes the accepting loop wait
// for a free place at the cap.
class ConnectionSlots {
 public:
  void take() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return busy_ < kMaxConnectionWorkers; });
    ++busy_;
  }
  void give_back() {
    std::lock_guard hold(lock_);
    --busy_;
    changed_.notify_all();
  }
  void wait_until_idle() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return busy_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
};

}  // namespace

AccountServiceError serve_account_service_pipe(const PipeBinding& binding, const PeerPolicy& policy,
                                               const Dispatcher& dispatch, ConnectionLimits limits) {
  auto server = platform::PipeServer::listen(binding.pipeName);
  if (!server) return AccountServiceError(K::Unauthorized);
  // Each connection is verified and read on a worker of its own, so a
  // client that is slow to send holds up only itself; the operations run
  // one at a time, as the vault they change is one.
  std::mutex one_operation;
  const Dispatcher serialized = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
    std::lock_guard hold(one_operation);
    return dispatch(std::move(request), caller);
  };
  ConnectionSlots slots;
  for (;;) {
    slots.take();
    auto connection = server->accept(std::nullopt, platform::StreamTimeouts{limits.read, limits.write});
    if (!connection) {
      slots.give_back();
      if (connection.error().code == platform::PlatformErrc::busy) {
        slots.wait_until_idle();
        return AccountServiceError(K::Unauthorized);
      }
      // A failed connect ends only that connection; a short pause keeps a
      // listener in trouble from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto accepted = std::make_shared<platform::PipeConnection>(std::move(*connection));
    auto serve_one = [&binding, &policy, &serialized, &slots, accepted] {
      serve_connection(*accepted, binding, policy, serialized);
      slots.give_back();
    };
    try {
      std::thread(serve_one).detach();
    } catch (const std::system_error&) {
      serve_one();  // no thread to be had: this one is served here
    }
  }
}

}  // namespace quillmarsh::account_service
