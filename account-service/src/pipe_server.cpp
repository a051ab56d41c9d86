#include "account-service/src/pipe_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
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

OperationTurns::Place::Place(Place&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), order_(other.order_), since_(other.since_) {}

OperationTurns::Place::~Place() {
  if (turns_ != nullptr) turns_->leave(order_);
}

OperationTurns::Place OperationTurns::take_place(std::uint64_t order) {
  std::lock_guard hold(lock_);
  waiting_.emplace(order, nullptr);
  return Place(*this, order);
}

// A request that has come to `run` for its turn, on its worker's stack,
// which it leaves only once the request is done or refused.
struct OperationTurns::Request {
  platform::PipeConnection& connection;
  const Dispatcher& dispatch;
  IpcRequest request;
  const LocalApplicationIdentity& caller;
  Clock::time_point deadline;
  // An operation that asks the person is run by its own worker alone, which
  // waits for the person anyway: another worker would be held up as long.
  bool others_may_run;
  bool taken = false;  // a worker has the turn for it
  std::optional<Result<IpcResponse, AccountServiceError>> outcome;  // once done
  // What wakes its worker while it sleeps; shared with the one that wakes it,
  // which does so once it has let go of the lock, so that the woken worker
  // does not wait for the lock at once.
  std::shared_ptr<std::condition_variable> woken;
};

std::shared_ptr<std::condition_variable> OperationTurns::first_to_wake() const {
  if (running_ || waiting_.empty() || waiting_.begin()->second == nullptr) return nullptr;
  return waiting_.begin()->second->woken;
}

void OperationTurns::leave(std::unique_lock<std::mutex>& hold, std::map<std::uint64_t, Request*>::iterator place) {
  const bool first = place == waiting_.begin();
  waiting_.erase(place);
  const auto next = first ? first_to_wake() : nullptr;
  hold.unlock();
  if (next) next->notify_one();
}

void OperationTurns::leave(std::uint64_t order) {
  std::unique_lock hold(lock_);
  if (const auto place = waiting_.find(order); place != waiting_.end()) leave(hold, place);
}

Result<IpcResponse, AccountServiceError> OperationTurns::carry_out(Request& request) {
  // The turn passes on when the operation ends, however it ends.
  struct EndOfTurn {
    OperationTurns& turns;
    ~EndOfTurn() {
      std::lock_guard again(turns.lock_);
      turns.running_ = false;
    }
  } end_of_turn{*this};
  // A caller that has stopped waiting is told nothing more; what it asked
  // for is not done behind its back.
  if (Clock::now() >= request.deadline || request.connection.stream().peer_has_gone()) {
    return unexpected<AccountServiceError>(K::VaultBusy);
  }
  // A change the operation stores looks at its caller once more when its
  // files are written, and is not made behind the back of one that has gone.
  const StoreCaller for_caller([&connection = request.connection] { return !connection.stream().peer_has_gone(); });
  return request.dispatch(std::move(request.request), request.caller);
}

Result<IpcResponse, AccountServiceError> OperationTurns::run(Place& place, platform::PipeConnection& connection,
                                                             const Dispatcher& dispatch, IpcRequest request,
                                                             const LocalApplicationIdentity& caller) {
  const std::uint64_t order = place.order_;
  place.turns_ = nullptr;  // this call leaves the place or takes its turn
  // Counted from when the connection came, or a thread's wake-up after: the
  // turn must come within the start wait of then, and a request is never
  // refused as late before its caller has waited that long.
  const bool others_may_run = !asks_the_person(request);
  Request mine{connection, dispatch, std::move(request), caller, place.since_ + start_wait_, others_may_run, false,
               {}, {}};
  // Its place was taken as its connection left the system's queue, not when
  // its request was read: a request sent later on a connection made
  // earlier, or a worker held up anywhere after the accept, does not let a
  // connection made after its own go first. Its worker sleeps until the
  // turn passes to it, or until another worker has carried it out, and
  // between those wakes every little while to look at its caller's
  // connection again: a caller that has stopped waiting is told nothing
  // more, and its worker is free at once.
  std::unique_lock hold(lock_);
  const auto at = waiting_.find(order);
  at->second = &mine;
  for (;;) {
    if (mine.outcome) return std::move(*mine.outcome);
    if (!mine.taken) {
      if (Clock::now() >= mine.deadline) {
        leave(hold, at);
        return unexpected<AccountServiceError>(K::VaultBusy);
      }
      if (at == waiting_.begin() && !running_) break;
    }
    if (!mine.woken) mine.woken = std::make_shared<std::condition_variable>();
    const auto watch = Clock::now() + kCallerWatch;
    const auto woke = mine.woken->wait_until(hold, mine.taken ? watch : std::min(mine.deadline, watch));
    if (woke == std::cv_status::timeout && !mine.taken && !mine.outcome && connection.stream().peer_has_gone()) {
      leave(hold, at);
      return unexpected<AccountServiceError>(K::VaultBusy);
    }
  }
  waiting_.erase(at);
  mine.taken = true;
  running_ = true;
  hold.unlock();
  auto outcome = carry_out(mine);
  // Once it has answered its own caller, this worker carries out the next
  // request (help) where another worker may: that one's worker is woken only
  // where it runs its operation itself, and otherwise takes its turn at its
  // next look at its caller should this worker be held up.
  hold.lock();
  const Request* first = waiting_.empty() ? nullptr : waiting_.begin()->second;
  const auto next = first != nullptr && first->others_may_run ? nullptr : first_to_wake();
  hold.unlock();
  if (next) next->notify_one();
  return outcome;
}

void OperationTurns::help() {
  std::unique_lock hold(lock_);
  for (;;) {
    if (running_ || waiting_.empty()) return;
    Request* next = waiting_.begin()->second;
    // The first place's request is not read yet, or its worker has the turn.
    if (next == nullptr || next->taken) return;
    if (!next->others_may_run) {
      const auto owner = next->woken;
      hold.unlock();
      if (owner) owner->notify_one();
      return;
    }
    waiting_.erase(waiting_.begin());
    next->taken = true;
    running_ = true;
    hold.unlock();
    auto outcome = carry_out(*next);
    hold.lock();
    next->outcome = std::move(outcome);
    // Its worker wakes to send the answer; this one goes on with the next
    // turn, without waking that one's worker.
    const auto owner = next->woken;
    hold.unlock();
    if (owner) owner->notify_one();
    hold.lock();
  }
}

namespace {

// The pipe's connections as they come, each with the moment it came: its
// caller's wait counts from then, and its turn follows every request whose
// connection came before.
//
// A free worker waits in the pipe's accept itself and takes the next
// connection as it comes, so that moment is when its caller connected.
// While every worker is busy the doorkeeper, a thread of its own, watches
// the pipe instead: it takes each connection as it comes, noting when, and
// holds it for the next worker free, in all but one of the waiting places.
// The last place is the system's queue. The listener admits as many
// connections as there are places, a worker's and the waiting ones: the
// system's queue holds as many as are free, so whatever waits there has a
// place and is taken within a thread's wake-up (by a free worker, or by
// the doorkeeper while it has room), and a caller is refused at its connect
// only when every place is taken (it tries again within its own deadline).
// With every place taken the system holds one connection, which the
// doorkeeper notes when it sees it come and keeps that moment until it is
// taken. So no request's wait is counted from before its connection came,
// and from after it only by the time a thread takes to wake; and the pipe
// stamps the connections one after another as they leave the system's
// queue, each later than the one before. Each has its place in the turns
// as it leaves the system's queue, while no other connection can (the
// pipe's watch), so their turns follow the order of the connects whichever
// thread takes each and however long it then takes. A stamp drawn from how
// many connections the queue can hold, not from when each came, counted a
// connection held behind a slow
// change or a long approval from long before its caller sent, and refused
// it at its first look; a queue of one refused every connect made while
// another waited for a worker's wake-up, and a burst on an idle service
// was served in the order of its retries, not of its connects.
class Arrivals {
 public:
  using Clock = OperationTurns::Clock;
  struct Taken {
    platform::PipeConnection connection;
    // Its place in the turns, which knows when its caller connected, or
    // just after (later than every connection made before it); given up
    // once the connection is answered.
    std::optional<OperationTurns::Place> place;
  };
  // How long the doorkeeper looks at the pipe before it looks again whether
  // the service has ended.
  static constexpr std::chrono::milliseconds kLook{500};

  Arrivals(platform::PipeServer& server, OperationTurns& turns, platform::StreamTimeouts timeouts, std::size_t queue)
      : server_(server), turns_(turns), timeouts_(timeouts), places_(std::max<std::size_t>(queue, 1) - 1) {}

  // A worker's next connection: the oldest the doorkeeper holds, else the
  // next the pipe gives.
  platform::PlatformResult<Taken> next() {
    std::unique_lock hold(lock_);
    if (!held_.empty()) {
      Taken taken = std::move(held_.front());
      held_.pop_front();
      hold.unlock();
      door_.notify_one();  // a place is free
      return taken;
    }
    ++accepting_;
    hold.unlock();
    std::uint64_t place = 0;
    Clock::time_point now;
    std::optional<OperationTurns::Place> turn;
    const auto watch = taking_watch(turn);
    auto connection = server_.accept(std::nullopt, timeouts_, &place, &now, &watch);
    hold.lock();
    // The doorkeeper waits for the last worker to leave the accept, or for
    // the connection it saw to be taken.
    const bool tell_doorkeeper = --accepting_ == 0 || seen_.has_value();
    std::optional<Taken> taken;
    if (connection) {
      came(*turn, place, now);
      taken.emplace(Taken{std::move(*connection), std::move(turn)});
    }
    hold.unlock();
    if (tell_doorkeeper) door_.notify_one();
    if (!taken) return unexpected(connection.error());
    return std::move(*taken);
  }

  // The doorkeeper's watch, until `end`.
  void keep_door() {
    std::unique_lock hold(lock_);
    while (!ended_) {
      if (accepting_ > 0) {
        // A worker waits in the accept: it takes what comes.
        door_.wait(hold, [&] { return ended_ || accepting_ == 0; });
        continue;
      }
      const std::uint64_t taken = server_.taken();
      hold.unlock();
      const bool waiting = server_.connection_waiting(kLook);
      const auto now = Clock::now();
      hold.lock();
      // One taken meanwhile was not the one that waits now, if any does:
      // that one came later, and is looked for again.
      if (!waiting || server_.taken() != taken) continue;
      if (!seen_) seen_ = Seen{now, taken};
      if (accepting_ > 0 || held_.size() >= places_) {
        // A worker came to the accept and takes it with this moment; or
        // every place is taken, and it waits in the system's queue, noted,
        // until a worker frees one.
        door_.wait(hold, [&] {
          return ended_ || server_.taken() != taken || (accepting_ == 0 && held_.size() < places_);
        });
        continue;
      }
      std::uint64_t place = 0;
      Clock::time_point at;
      std::optional<OperationTurns::Place> turn;
      const auto watch = taking_watch(turn);
      auto connection = server_.accept(std::chrono::milliseconds(0), timeouts_, &place, &at, &watch);
      if (!connection) {
        // What waited is gone (one of another user, dropped unread).
        seen_.reset();
        if (connection.error().code != platform::PlatformErrc::timed_out) {
          // A listener in trouble is not looked at again at once.
          hold.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          hold.lock();
        }
        continue;
      }
      came(*turn, place, at);
      held_.push_back(Taken{std::move(*connection), std::move(turn)});
    }
  }

  // One the doorkeeper still holds once the workers have ended, oldest first.
  std::optional<Taken> take_held() {
    std::lock_guard hold(lock_);
    if (held_.empty()) return std::nullopt;
    Taken taken = std::move(held_.front());
    held_.pop_front();
    return taken;
  }

  void end() {
    {
      std::lock_guard hold(lock_);
      ended_ = true;
    }
    door_.notify_one();
  }

 private:
  struct Seen {
    Clock::time_point at;
    std::uint64_t place;  // the connections the pipe had taken before it
  };
  // The watch that takes a connection's place in the turns as it leaves the
  // system's queue, into `turn`, and gives it up where the pipe drops it.
  platform::PipeServer::TakingWatch taking_watch(std::optional<OperationTurns::Place>& turn) {
    return {[this, &turn](std::uint64_t order) { turn.emplace(turns_.take_place(order)); },
            [&turn](std::uint64_t) { turn.reset(); }};
  }
  // The place in the turns of the connection taken `place`-th told when it
  // came; under lock_.
  void came(OperationTurns::Place& turn, std::uint64_t place, Clock::time_point now) {
    turn.came_at(since(place, now));
  }
  // When the connection taken `place`-th from the system's queue came: when
  // the doorkeeper saw it waiting, if it did, else `now`, when it was taken
  // as it came. A mark for one taken earlier (dropped as another user's)
  // goes too.
  Clock::time_point since(std::uint64_t place, Clock::time_point now) {
    if (!seen_ || seen_->place > place) return now;
    const bool its_own = seen_->place == place;
    const auto at = seen_->at;
    seen_.reset();
    return its_own ? at : now;
  }

  platform::PipeServer& server_;
  OperationTurns& turns_;
  const platform::StreamTimeouts timeouts_;
  // Connections the doorkeeper may hold for the workers.
  const std::size_t places_;
  std::mutex lock_;
  std::condition_variable door_;  // what the doorkeeper waits for changed
  std::deque<Taken> held_;
  std::size_t accepting_ = 0;  // workers in the accept
  // When the doorkeeper saw the connection that waits in the system's
  // queue, until it is taken.
  std::optional<Seen> seen_;
  bool ended_ = false;
};

}  // namespace

AccountServiceError serve_account_service_pipe(const PipeBinding& binding, const PeerPolicy& policy,
                                               const Dispatcher& dispatch, ConnectionLimits limits,
                                               const PipeServingSeams& seams) {
  // The pipe admits a connection for each place: at first the system's
  // queue alone, then the doorkeeper's places and each worker's as its
  // thread starts. A caller past them is refused at its connect and tries
  // again within its own deadline.
  auto server = platform::PipeServer::listen_with_places(binding.pipeName, 1);
  if (!server) return AccountServiceError(K::Unauthorized);
  // Each connection is verified and read on a worker, so a client that is
  // slow to send holds up only itself; the operations run one at a time, as
  // the vault they change is one, in the order their connections came, each
  // while its caller still waits.
  OperationTurns turns(limits.start);
  const platform::StreamTimeouts timeouts{limits.read, limits.write};
  Arrivals arrivals(*server, turns, timeouts, limits.queue);
  // Without its own thread, a connection that comes while every worker is
  // busy waits in the system's queue unseen and is counted from when it is
  // taken; the service still serves.
  std::optional<std::thread> doorkeeper;
  try {
    doorkeeper.emplace([&] { arrivals.keep_door(); });
    server->free_places(std::max<std::size_t>(limits.queue, 1) - 1);
  } catch (const std::system_error&) {
  }
  // The workers are started once and each free one waits in the accept
  // itself: a connection goes to the worker free last, which serves it, so
  // no connection waits for another thread's wake-up, and one after another
  // they are served by a worker whose memory is still in the caches. A
  // worker takes a connection only when free, so at most `workers`
  // connections are served at once; a client that sends nothing holds its
  // worker only until its read bound cuts it off.
  std::atomic<bool> ended{false};
  const auto serve = [&](Arrivals::Taken& taken) {
    OperationTurns::Place& place = *taken.place;
    if (seams.taken) seams.taken(place.order());
    // Its request is due within the read bound of its connection's coming,
    // however long it waited for this worker: a caller that sends nothing
    // holds those after it up by one read bound at most, not one for every
    // round of workers a crowd of such callers takes.
    taken.connection.stream().set_read_deadline(place.since() + limits.read);
    const Dispatcher on_its_turn = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
      if (seams.before_turn) seams.before_turn(request);
      return turns.run(place, taken.connection, dispatch, std::move(request), caller);
    };
    serve_connection(taken.connection, binding, policy, on_its_turn);
    // Given up as the connection is answered if the request never came to
    // its turn.
    taken.place.reset();
    // Its caller answered, this worker carries out the next requests whose
    // workers wait asleep for their turns, so that each turn passes to the
    // next without a thread's wake-up between them.
    turns.help();
    // Closed once answered: its place is free for the next connect.
    taken.connection.stream().close();
    server->free_places();
  };
  const auto work = [&] {
    while (!ended.load()) {
      auto taken = arrivals.next();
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
      serve(*taken);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < std::max<std::size_t>(limits.workers, 1); ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // served by the workers there are, this thread among them
    }
    server->free_places();
  }
  server->free_places();  // this thread's own
  if (seams.places_open) seams.places_open();
  work();
  // Once the pipe can no longer be served, every connection taken is served
  // to its end before the service says so.
  for (auto& worker : workers) worker.join();
  arrivals.end();
  if (doorkeeper) doorkeeper->join();
  while (auto taken = arrivals.take_held()) serve(*taken);
  return AccountServiceError(K::Unauthorized);
}

}  // namespace quillmarsh::account_service
