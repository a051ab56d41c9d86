#include "tests/support/fake_http_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace quillmarsh::test_support {
namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 could give.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

ReceivedRequest received_from(const httplib::Request& request) {
  ReceivedRequest out;
  out.method = request.method;
  out.target = request.target;
  out.path = request.path;
  out.body = request.body;
  for (const auto& [name, value] : request.headers) out.headers.emplace(lower(name), value);
  return out;
}

}  // namespace

ScriptedAnswer ScriptedAnswer::json(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::redirect(int status, std::string location) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

// Names are stored in lower case, so asking for "Authorization" finds nothing while
// "authorization" does.
std::optional<std::string> ReceivedRequest::header(const std::string& lower_case_name) const {
  auto found = headers.find(lower_case_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> ReceivedRequest::bearer_token() const {
  constexpr std::string_view kBearer = "Bearer ";
  const auto authorization = header("authorization");
  // The scheme is matched with its exact case and one space: "Bearer abc" gives "abc", while
  // "bearer abc" or a bare "Bearer " gives none.
  if (!authorization || !authorization->starts_with(kBearer) || authorization->size() == kBearer.size()) {
    return std::nullopt;
  }
  return authorization->substr(kBearer.size());
}

FakeHttpService::FakeHttpService(ServiceTls tls) : FakeHttpService(tls, 0) {}

FakeHttpService::FakeHttpService(ServiceTls tls, int preferred_port) : FakeHttpService(tls, preferred_port, 0) {}

FakeHttpService::FakeHttpService(ServiceTls tls, int preferred_port, std::size_t serving_threads) : tls_(tls) {
  const auto& pki = TestPki::shared();
  switch (tls) {
    case ServiceTls::None:
      server_ = std::make_unique<httplib::Server>();
      break;
    case ServiceTls::CaSigned:
      server_ = std::make_unique<httplib::SSLServer>(pki.ca_signed.certificate.get(), pki.ca_signed.key.get());
      break;
    case ServiceTls::Pinned:
      server_ = std::make_unique<httplib::SSLServer>(pki.pinned.certificate.get(), pki.pinned.key.get());
      break;
    case ServiceTls::OtherPinned:
      server_ = std::make_unique<httplib::SSLServer>(pki.other_pinned.certificate.get(), pki.other_pinned.key.get());
      break;
  }
  if (!server_->is_valid()) throw std::runtime_error("fake service: server set-up failed");
  // One request per connection: the clients under test never reuse one, and
  // a stop never waits on an idle keep-alive.
  server_->set_keep_alive_max_count(1);
  // Zero keeps the library's default pool. Otherwise the server takes ownership of the pool
  // returned here.
  if (serving_threads > 0) {
    server_->new_task_queue = [serving_threads] { return new httplib::ThreadPool(serving_threads); };
  }
  server_->set_read_timeout(std::chrono::seconds(5));
  server_->set_write_timeout(std::chrono::seconds(5));

  // Runs on the server's worker threads and captures this, so the server has to be stopped before
  // the object's members go away.
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    const ScriptedAnswer answer = dispatch(received_from(request));
    // A pause cut short by stop() answers 503 at once instead of holding up the shutdown.
    if (answer.delay_before_head.count() > 0 && !pause(answer.delay_before_head)) {
      response.status = 503;
      return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    // The plain path sends the true length. chunk_size alone does not leave it; only chunking, an
    // announced length or a per-chunk delay does.
    if (!answer.announced_length && !answer.chunked && answer.delay_per_chunk.count() == 0) {
      response.set_content(answer.body, answer.content_type);
      return;
    }
    // The providers below run after this lambda has returned, when the local answer is gone, so
    // they share ownership of the body.
    auto body = std::make_shared<std::string>(answer.body);
    // A chunk size of zero would never advance the offset, so at least one byte goes out per call.
    const std::size_t chunk = std::max<std::size_t>(answer.chunk_size, 1);
    const auto delay = answer.delay_per_chunk;
    // Chunked wins over an announced length when both are set.
    if (answer.chunked) {
      response.set_chunked_content_provider(
          answer.content_type, [this, body, chunk, delay](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            if (delay.count() > 0 && !pause(delay)) return false;
            // A 10-byte body with chunk size 4 goes out as 4, 4 and 2 bytes; the next call, at
            // offset 10, finishes the stream.
            const std::size_t n = std::min(chunk, body->size() - offset);
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    // Announcing 100 bytes for a 40-byte body makes the client see the connection end after 40;
    // announcing 5 for a 10-byte body sends just the first 5.
    const std::size_t announced = answer.announced_length.value_or(body->size());
    response.set_content_provider(
        announced, answer.content_type,
        [this, body, chunk, delay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Past the real body, end the connection short of the announced length.
          if (offset >= body->size()) return false;
          if (delay.count() > 0 && !pause(delay)) return false;
          const std::size_t n = std::min({chunk, length, body->size() - offset});
          return sink.write(body->data() + offset, n);
        });
  };
  // The pattern matches every path, which leaves the real routing to dispatch(). A method not
  // registered here, such as PATCH, never reaches it and is not recorded.
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);

  // A preferred port that is out of range or taken is not an error: any free port is used instead,
  // so callers learn the real one from base_url().
  if (preferred_port > 0 && preferred_port < 65536 && server_->bind_to_port("127.0.0.1", preferred_port)) {
    port_ = preferred_port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Hand the service out only once its accept loop runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when the constructor throws, and destroying a joinable thread
      // would terminate the process, hence the join here.
      server_->stop();
      thread_.join();
      throw std::runtime_error("fake service: the listener did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpService::~FakeHttpService() { stop(); }

void FakeHttpService::stop() {
  {
    // The flag is set under the mutex and announced before the server stops; otherwise the join
    // would wait for paused answers to run out their delays. A second call finds no joinable
    // thread and does nothing more.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

bool FakeHttpService::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True means the full time passed, false that the service is stopping. The wait releases the
  // mutex, so other requests go on meanwhile.
  return !stopping_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void FakeHttpService::answer(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  handle(method, path, [answer = std::move(answer)](const ReceivedRequest&) { return answer; });
}

void FakeHttpService::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier handler for the same method and path; a request already being answered
  // keeps the copy it took.
  routes_[{method, path}] = std::move(handler);
}

void FakeHttpService::answer_all(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::string FakeHttpService::base_url() const {
  return std::string(tls_ == ServiceTls::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> FakeHttpService::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeHttpService::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Counts every method on the path, and stays at zero after keep_no_requests().
  return static_cast<std::size_t>(
      std::count_if(received_.begin(), received_.end(), [&](const ReceivedRequest& r) { return r.path == path; }));
}

void FakeHttpService::keep_no_requests() {
  std::lock_guard lock(mutex_);
  keep_requests_ = false;
  received_.clear();
  received_.shrink_to_fit();
}

ScriptedAnswer FakeHttpService::dispatch(const ReceivedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a handler can find its own request in requests(), and
    // unrouted requests are kept too.
    if (keep_requests_) received_.push_back(request);
    auto found = routes_.find({request.method, request.path});
    if (found != routes_.end()) {
      // Copied so that it can be called without the mutex: a handler may itself call requests() or
      // handle(), and a slow one does not block others.
      handler = found->second;
    } else {
      handler = fallback_;
    }
  }
  if (!handler) return ScriptedAnswer::json(404, "{}");
  ScriptedAnswer answer = handler(request);
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    // Read after the handler, so an observer the handler installs already applies to this request.
    // It runs before the answer is sent, and not at all for the 404 above.
    observer = after_each_;
  }
  if (observer) observer();
  return answer;
}

void FakeHttpService::after_each(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  after_each_ = std::move(observer);
}

int unused_loopback_port() {
  // Bound but never listening, then closed: a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left zero, so the system picks a free one and getsockname reads it back into
  // address.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  // Checked only after the close, so a failure does not leak the descriptor.
  if (!ok) throw std::runtime_error("cannot bind a loopback port");
  return ntohs(address.sin_port);
}

}  // namespace quillmarsh::test_support
