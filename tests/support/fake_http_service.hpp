#pragma once

// A scriptable HTTP or HTTPS service on 127.0.0.1 for tests of the clients
// that speak to the remote services. Each route (method and path) answers
// with a scripted answer or a handler's; the service records every request
// it received. Answers can be made to misbehave the ways a hostile or broken
// peer would: a false Content-Length, an over-long body, a slow head or body,
// a redirect. Fakes of particular services build on it with handlers that
// check what the real service would.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace httplib {
class Server;
}

namespace quillmarsh::test_support {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // A Content-Length that differs from the body. When larger, the service
  // sends the body and then closes the connection; when smaller, it sends
  // only that many bytes.
  std::optional<std::size_t> announced_length;
  // Send without Content-Length, in chunks (to test bounds on bodies whose
  // length is not announced).
  bool chunked = false;
  std::size_t chunk_size = 4096;
  std::chrono::milliseconds delay_before_head{0};  // a slow answer
  std::chrono::milliseconds delay_per_chunk{0};    // a slow body

  static ScriptedAnswer json(int status, std::string body);
  static ScriptedAnswer redirect(int status, std::string location);
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent on the request line (absolute-form through a proxy)
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased

  std::optional<std::string> header(const std::string& lower_case_name) const;
  // The token of an "authorization: Bearer <token>" header; none without
  // one, or with an empty token.
  std::optional<std::string> bearer_token() const;
};

enum class ServiceTls {
  None,        // plain HTTP
  CaSigned,    // HTTPS with TestPki::ca_signed
  Pinned,      // HTTPS with TestPki::pinned
  OtherPinned, // HTTPS with TestPki::other_pinned
};

class FakeHttpService {
 public:
  using Handler = std::function<ScriptedAnswer(const ReceivedRequest&)>;

  explicit FakeHttpService(ServiceTls tls = ServiceTls::None);
  // On the given loopback port when it is free, else on one the system picks
  // (a service that comes back after a restart keeps its address).
  FakeHttpService(ServiceTls tls, int preferred_port);
  // Answering at most `serving_threads` requests at once (0: the library's
  // default, about one thread per core). A fuzz target that keeps one
  // service for its whole run serves on a few: under the address sanitizer
  // each thread that runs instrumented code has a fake stack of about 11 MB
  // that its frames fill round-robin, so with a dozen serving threads the
  // process kept growing for many minutes before the stacks were all
  // touched, and a campaign could not tell that from a leak.
  FakeHttpService(ServiceTls tls, int preferred_port, std::size_t serving_threads);
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  // Routes match the method and the path exactly; a request to no route gets
  // 404 with an empty JSON object.
  void answer(const std::string& method, const std::string& path, ScriptedAnswer answer);
  void handle(const std::string& method, const std::string& path, Handler handler);
  // The answer for every request that matches no route (a proxy's view).
  void answer_all(Handler handler);
  // Called after each request has been answered by its route (to keep what
  // the routes changed, for instance); set before requests arrive.
  void after_each(std::function<void()> observer);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT": also the origin.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count(const std::string& path) const;
  // Records no request from now on: for a caller that keeps one service for
  // many short runs (a fuzz target's inputs), whose record would otherwise
  // grow with every run and hold memory no run frees.
  void keep_no_requests();

  // Answers a request as though it had come to this service: recorded and
  // routed here (a second listener of the same service hands its requests
  // on this way).
  ScriptedAnswer respond(const ReceivedRequest& request) { return dispatch(request); }

  // Stops serving; slow answers in progress end at once. The destructor stops too.
  void stop();

 private:
  ScriptedAnswer dispatch(const ReceivedRequest& request);
  // Waits for `duration` unless the service stops first; false when stopped.
  bool pause(std::chrono::milliseconds duration);

  ServiceTls tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::function<void()> after_each_;
  std::vector<ReceivedRequest> received_;
  bool keep_requests_ = true;
};

// A loopback port on which nothing listens (bound, then released).
int unused_loopback_port();

}  // namespace quillmarsh::test_support
