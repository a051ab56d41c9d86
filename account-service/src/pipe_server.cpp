#include "account-service/src/pipe_server.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "account-service/src/vault/vault_file.hpp"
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
                                                             Clock::time_point accepted, const Dispatcher& dispatch,
                                                             IpcRequest request,
                                                             const LocalApplicationIdentity& caller) {
  // The caller's wait began no earlier than its connection came: the turn
  // must come within the start wait of then.
  const auto deadline = accepted + start_wait_;
  std::unique_lock hold(lock_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  for (;;) {
    // A caller that has stopped waiting is told nothing more; what it asked
    // for is not done behind its back, and its worker is free at once.
    const bool gone = connection.stream().peer_has_gone();
    if (gone || Clock::now() >= deadline) {
      std::erase(waiting_, ticket);
      hold.unlock();
      changed_.notify_all();
      return unexpected<AccountServiceError>(K::VaultBusy);
    }
    if (!running_ && waiting_.front() == ticket) break;
    // Woken when an operation ends or a waiter leaves; between those, the
    // caller's connection is looked at again every little while.
    changed_.wait_until(hold, std::min(deadline, Clock::now() + kCallerWatch));
  }
  waiting_.pop_front();
  running_ = true;
  hold.unlock();
  // The turn passes on when the operation ends, however it ends.
  struct EndOfTurn {
    OperationTurns& turns;
    ~EndOfTurn() {
      {
        std::lock_guard again(turns.lock_);
        turns.running_ = false;
      }
      turns.changed_.notify_all();
    }
  } end_of_turn{*this};
  // A change the operation stores looks at its caller once more when its
  // files are written, and is not made behind the back of one that has gone.
  const StoreCaller for_caller([&connection] { return !connection.stream().peer_has_gone(); });
  return dispatch(std::move(request), caller);
}

namespace {

// Who waits in the pipe's accept, and since when nobody has. A connection
// the system completes while every worker is busy waits in the system's
// queue, where nothing notes when it came: one taken after such a time is
// counted from the latest moment it cannot have come before, until a worker
// finds that queue empty. So a request's wait is never counted from later
// than its caller's send.
//
// Two moments bound it. It came after the last worker left the accept. And
// the queue is first in, first out and holds at most `queue` connections: of
// the connections taken before an accept began, each ahead of the one it
// takes, all but `queue` - 1 had left the queue when that one came, each by
// an accept begun before then. So it came after the accept begun
// (taken - queue + 1)-th, taken counting the connections handed out before
// this accept began. Under a load that never lets the queue empty, the
// first moment stays put and the second keeps pace with the takes.
class AcceptWatch {
 public:
  using Clock = OperationTurns::Clock;
  struct Taken {
    platform::PipeConnection connection;
    Clock::time_point since;  // the earliest its caller can have sent
  };
  // How long a worker that comes back to a queue nobody watched looks for a
  // connection before it counts the queue as empty.
  static constexpr std::chrono::milliseconds kLook{1};

  explicit AcceptWatch(std::size_t queue) : queue_(std::max<std::size_t>(queue, 1)) {}

  platform::PlatformResult<Taken> accept(platform::PipeServer& server, platform::StreamTimeouts timeouts) {
    // Whether this worker comes to a queue nobody watched, and since when.
    bool catching_up = false;
    Clock::time_point since{};
    std::uint64_t own = 0;
    {
      std::lock_guard hold(lock_);
      ++accepting_;
      catching_up = unwatched_;
      since = unwatched_since_;
      if (catching_up && taken_ >= queue_) since = std::max(since, begun_[taken_ - queue_ - forgotten_].at);
      own = next_accept_++;
      begun_.push_back({own, Clock::now()});
    }
    std::optional<platform::PlatformResult<platform::PipeConnection>> got;
    if (catching_up) {
      auto connection = server.accept(kLook, timeouts);
      if (connection || connection.error().code != platform::PlatformErrc::timed_out) {
        got.emplace(std::move(connection));
      } else {
        // Empty while this worker waits: from here on each connection is
        // taken as it comes.
        std::lock_guard hold(lock_);
        unwatched_ = false;
        catching_up = false;
      }
    }
    if (!got) got.emplace(server.accept(std::nullopt, timeouts));
    std::lock_guard hold(lock_);
    const auto now = Clock::now();
    if (--accepting_ == 0 && !unwatched_) {
      unwatched_ = true;
      unwatched_since_ = now;
    }
    if (!*got) {
      // An accept that handed out nothing is no accept any connection was
      // taken ahead of.
      const auto at = std::find_if(begun_.begin(), begun_.end(), [&](const Begun& b) { return b.id == own; });
      if (at != begun_.end()) begun_.erase(at);
      return unexpected(got->error());
    }
    ++taken_;
    // No accept to come looks further back than `queue` takes.
    while (forgotten_ + queue_ < taken_ && !begun_.empty()) {
      begun_.pop_front();
      ++forgotten_;
    }
    return Taken{std::move(**got), catching_up ? since : now};
  }

 private:
  struct Begun {
    std::uint64_t id;
    Clock::time_point at;
  };
  const std::size_t queue_;
  std::mutex lock_;
  std::size_t accepting_ = 0;
  // Set while no worker has watched the queue since `unwatched_since_`.
  bool unwatched_ = false;
  Clock::time_point unwatched_since_{};
  // When each accept began, in that order, but for those that handed out
  // nothing; the first `forgotten_` are no longer kept.
  std::deque<Begun> begun_;
  std::uint64_t next_accept_ = 0;
  std::size_t forgotten_ = 0;
  // Connections handed out so far.
  std::size_t taken_ = 0;
};

}  // namespace

AccountServiceError serve_account_service_pipe(const PipeBinding& binding, const PeerPolicy& policy,
                                               const Dispatcher& dispatch, ConnectionLimits limits) {
  // The system holds the connections made while every worker is busy, up to
  // the waiting places; a caller past them is refused at its connect and
  // tries again within its own deadline.
  auto server = platform::PipeServer::listen(binding.pipeName, static_cast<int>(std::max<std::size_t>(limits.queue, 1)));
  if (!server) return AccountServiceError(K::Unauthorized);
  // Each connection is verified and read on a worker, so a client that is
  // slow to send holds up only itself; the operations run one at a time, as
  // the vault they change is one, in the order their requests arrived, each
  // while its caller still waits.
  OperationTurns turns(limits.start);
  AcceptWatch watch(limits.queue);
  const platform::StreamTimeouts timeouts{limits.read, limits.write};
  // The workers are started once and each free one waits in the accept
  // itself: a connection goes to the worker free last, which serves it, so
  // no connection waits for another thread's wake-up, and one after another
  // they are served by a worker whose memory is still in the caches. A
  // worker accepts only when free, so at most `workers` connections are
  // served at once; a client that sends nothing holds its worker only until
  // its read bound cuts it off.
  std::atomic<bool> ended{false};
  const auto work = [&] {
    while (!ended.load()) {
      auto taken = watch.accept(*server, timeouts);
      if (!taken) {
        if (taken.error().code == platform::PlatformErrc::busy) {
          ended.store(true);
          return;
        }
        // A failed connect ends only that connection; a short pause keeps a
        // listener in trouble from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const Dispatcher on_its_turn = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
        return turns.run(taken->connection, taken->since, dispatch, std::move(request), caller);
      };
      serve_connection(taken->connection, binding, policy, on_its_turn);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < std::max<std::size_t>(limits.workers, 1); ++i) {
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
