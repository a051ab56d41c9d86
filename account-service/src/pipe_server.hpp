#pragma once

// The account service's listener: one pipe instance. Each free worker of
// kMaxConnectionWorkers, started with the listener, accepts the next
// connection itself as it comes; while every worker is busy, up to
// kMaxWaitingConnections wait for one, taken as they come by a thread that
// watches the pipe meanwhile, the last in the system's queue. The system's
// queue holds as many connections as there are places free, so a connect
// is refused (and its client retries) only once every worker's and every
// waiting place is taken. Per connection, on the worker that serves it,
// it verifies the calling process, reads one framed request within the read
// bound of its connection's coming, checks the envelope against the binding,
// hands the request to the dispatcher (one operation at a time, in the
// order the connections were made, each started only while its caller still
// waits), writes one framed reply and disconnects. No failure of one
// connection changes what the next one sees.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "account-service/src/caller_verification.hpp"
#include "base/core/result.hpp"
#include "core/account_service/account_service_error.hpp"
#include "core/account_service/ipc.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\quillmarsh-device-account-v3-";

// The pipe name with the installation identity and server nonce every
// request envelope must repeat.
struct PipeBinding {
  std::string pipeName;
  std::string installationIdentity;
  std::string serverNonce;
};

// The service's pipe name from the user identity text and the installation
// record's identity and nonce.
Outcome<std::string> derive_account_service_pipe_name(std::string_view user_identity,
                                                      std::string_view installation_identity,
                                                      std::string_view installation_nonce);

// Checks, in order: the name begins with the prefix and is at most 160
// bytes; identity and nonce are 1 to 128 identifier characters. Case 2 when
// any fails.
Result<PipeBinding, AccountServiceError> validate_pipe_binding(std::string pipe_name, std::string installation_identity,
                                                               std::string server_nonce);

// Runs one operation for the verified caller; consumes the request.
using Dispatcher =
    std::function<Result<IpcResponse, AccountServiceError>(IpcRequest request, const LocalApplicationIdentity& caller)>;

inline constexpr std::size_t kMaxConnectionWorkers = 16;
// Connections made while every worker is busy, held until a worker is free.
inline constexpr std::size_t kMaxWaitingConnections = 32;

// Bounds on one connection: a client that stops sending or reading is cut
// off instead of stalling the service. Its request is due whole within
// `read` of its connection's coming (as a worker or the thread that watches
// the pipe while every worker is busy took it, or saw it waiting in the
// system's queue: never before its caller connected), however long it
// waited for a worker: what it sent by then is read all the same, but a
// request still to come then is not waited for. A request that has not had
// its turn `start` after its connection came is refused unstarted (its
// caller's wait would run out before the answer), and so is one whose
// caller goes before its turn. `workers` serve at once, and `queue`
// connections wait for them.
struct ConnectionLimits {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds start = kRequestStartWait;
  std::size_t workers = kMaxConnectionWorkers;
  std::size_t queue = kMaxWaitingConnections;
};
// A request's turn waits behind the place of every connection made before
// its own until that one's request is read, and so at most until the read
// bound from that one's coming, which came before its own: a caller that
// connects and sends nothing, or part of its request, holds up those after
// it, however many such callers came before them, and never keeps them out.
static_assert(ConnectionLimits{}.read < ConnectionLimits{}.start,
              "a request behind a silent connection still has its turn within its start wait");

// Serves one accepted connection to its end and closes it.
void serve_connection(platform::PipeConnection& connection, const PipeBinding& binding, const PeerPolicy& policy,
                      const Dispatcher& dispatch);

// The turns of the service's one operation at a time, first come, first
// served: in the order the pipe took the connections from the system's
// queue, which is the order of the connects.
class OperationTurns {
 public:
  using Clock = std::chrono::steady_clock;
  // How often a waiter looks at its caller's connection between the turns'
  // own changes.
  static constexpr std::chrono::milliseconds kCallerWatch{20};

  // A request's place in the turns, taken as its connection leaves the
  // system's queue, while no other connection can (the pipe's watch), before
  // a worker has it, its caller is checked and its request read: no
  // connection made after its own has its turn first, however long its
  // worker takes to come to `run`. A later one waits behind it at most until
  // its request is read, so until its read bound. A place never used (the
  // read failed, or the request was refused before it needed a turn) is given
  // up when the object goes.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();
    // When its connection came (set once the pipe has told it): its start
    // wait and its read bound count from then.
    Clock::time_point since() const noexcept { return since_; }
    void came_at(Clock::time_point since) noexcept { since_ = since; }
    // Its connection's order among those the pipe took.
    std::uint64_t order() const noexcept { return order_; }

   private:
    friend class OperationTurns;
    Place(OperationTurns& turns, std::uint64_t order) : turns_(&turns), order_(order) {}
    OperationTurns* turns_;  // null once used or moved from
    std::uint64_t order_;
    Clock::time_point since_{};
  };

  explicit OperationTurns(std::chrono::milliseconds start_wait) : start_wait_(start_wait) {}
  // The place of the connection the pipe took `order`-th (its order among the
  // connects, each taken once): after every place of a connection taken
  // before it.
  Place take_place(std::uint64_t order);
  // Runs the request on its turn, after every place not yet used whose
  // connection came before its own (a request sent late on an early
  // connection still goes first), or refuses it unstarted (vault busy) as
  // soon as its caller has gone or once the start wait since its connection
  // came has passed without its turn; an operation started is run to its
  // end. The place is used up either way. As the turn passes, only the
  // worker of the first place is woken, or none where another carries its
  // request out (help): the others sleep on until theirs. Its worker calls
  // help once it has answered its caller.
  Result<IpcResponse, AccountServiceError> run(Place& place, platform::PipeConnection& connection,
                                               const Dispatcher& dispatch, IpcRequest request,
                                               const LocalApplicationIdentity& caller);
  // Carries out, on a worker whose own caller is answered, the requests
  // that wait in `run` for their turns while their workers sleep, one after
  // another in their order, for as long as the first place's request waits
  // there and no operation runs: the turn passes from one to the next
  // without a thread's wake-up between them, and each worker wakes only to
  // send its answer. An operation that asks the person is left to its own
  // worker.
  void help();

 private:
  struct Request;
  // The place given up unused, or left unstarted: the next may have its turn.
  void leave(std::uint64_t order);
  // The same under the lock, which it lets go of.
  void leave(std::unique_lock<std::mutex>& hold, std::map<std::uint64_t, Request*>::iterator place);
  // Under lock_: what wakes the worker of the first place, where it waits in
  // `run` and no operation runs; none else is woken.
  std::shared_ptr<std::condition_variable> first_to_wake() const;
  // The request on the turn this thread took, refused unstarted where its
  // caller has gone or its start wait has passed; the turn is free again
  // after it.
  Result<IpcResponse, AccountServiceError> carry_out(Request& request);

  std::mutex lock_;
  // The places not yet used, in their order, each with its request once
  // that waits in `run` (none before).
  std::map<std::uint64_t, Request*> waiting_;
  bool running_ = false;
  std::chrono::milliseconds start_wait_;
};

// The reply to one request body: the outcome and the nonce to echo.
struct ReplyPlan {
  ReplyOutcome outcome;
  std::string requestNonce;
};
ReplyPlan answer_request_body(std::string_view body, const PipeBinding& binding,
                              const LocalApplicationIdentity& caller, const Dispatcher& dispatch);

// What a test may learn of a serving pipe, or hold up in it; the service
// itself gives none.
struct PipeServingSeams {
  // Called once the pipe admits a connection for every place (each
  // worker's and every waiting one).
  std::function<void()> places_open;
  // Called on a connection's worker once it has the connection, its place
  // in the turns taken, before its caller is checked: with the connection's
  // order among those the pipe took (0 for the first).
  std::function<void(std::uint64_t order)> taken;
  // Called on a request's worker once its request is read and its envelope
  // checked, before it comes to its turn.
  std::function<void(const IpcRequest& request)> before_turn;
};

// Listens on the binding's pipe and serves one connection after another.
// Returns only when the pipe cannot be served (another server holds the
// name): case 2.
AccountServiceError serve_account_service_pipe(const PipeBinding& binding, const PeerPolicy& policy,
                                               const Dispatcher& dispatch, ConnectionLimits limits = {},
                                               const PipeServingSeams& seams = {});

}  // namespace quillmarsh::account_service
