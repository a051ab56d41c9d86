/*
 * Serves scripted answers on a local pipe from one background thread, one connection after
 * another. Each accepted connection gives one request, which is recorded and handed to the script,
 * whose answer decides what is written back. The thread and the owning object share a State: its
 * mutex guards the request record, and its atomic flag ends the loop when the owner is destroyed.
 */
#include "tests/support/fake_account_service.hpp"

#include <chrono>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace quillmarsh::testing {

struct FakeAccountService::State {
  explicit State(platform::PipeServer s, FakeScript f) : server(std::move(s)), script(std::move(f)) {}
  platform::PipeServer server;
  FakeScript script;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  bool keep_requests = true;
  std::vector<platform::PipeConnection> held;  // silent connections, kept open until the end
};

namespace {

constexpr std::size_t kMaxFrame = 1048576;
const platform::StreamTimeouts kTimeouts{std::chrono::seconds(10), std::chrono::seconds(10)};

void serve(const std::shared_ptr<FakeAccountService::State>& state) {
  while (!state->stop.load()) {
    // The short wait lets an idle loop look at the stop flag about every 50 ms, so the
    // destructor's join does not hang on a client that never comes.
    auto connection = state->server.accept(std::chrono::milliseconds(50), kTimeouts);
    if (!connection) continue;
    FakeRequest request;
    if (auto frame = platform::read_frame(connection->stream(), kMaxFrame)) {
      request.body.assign(reinterpret_cast<const char*>(frame->data()), frame->size());
      if (auto parsed = json::parse(request.body)) request.envelope = std::move(*parsed);
    }
    {
      // The request is recorded before the answer goes out, so a client that has its answer can
      // count on finding its request in requests().
      std::lock_guard lock(state->mutex);
      if (state->keep_requests) state->requests.push_back(request.body);
    }
    // The script runs on the serving thread and outside the lock, so it may call requests()
    // itself. It is also called when no frame arrived, with an empty body.
    const FakeAnswer answer = state->script(request);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.bytes.data());
    switch (answer.kind) {
      case FakeAnswer::Kind::frame:
        (void)platform::write_frame(connection->stream(), std::span<const std::uint8_t>(bytes, answer.bytes.size()),
                                    kMaxFrame);
        break;
      case FakeAnswer::Kind::raw:
        (void)connection->stream().write_all(std::span<const std::uint8_t>(bytes, answer.bytes.size()));
        break;
      // Moving the connection into the state keeps it open past this turn of the loop, while the
      // next client is served.
      case FakeAnswer::Kind::silence: {
        std::lock_guard lock(state->mutex);
        state->held.push_back(std::move(*connection));
        break;
      }
      case FakeAnswer::Kind::close:
        break;
    }
  }
}

}  // namespace

std::unique_ptr<FakeAccountService> FakeAccountService::start(const std::string& pipe_name, FakeScript script) {
  // Listening starts before the thread does, so a name that cannot be served is reported here as
  // nullptr.
  auto server = platform::PipeServer::listen(pipe_name);
  if (!server) return nullptr;
  auto state = std::make_shared<State>(std::move(*server), std::move(script));
  return std::unique_ptr<FakeAccountService>(new FakeAccountService(std::move(state)));
}

FakeAccountService::FakeAccountService(std::shared_ptr<State> state) : state_(std::move(state)) {
  thread_ = std::thread([s = state_] { serve(s); });
}

FakeAccountService::~FakeAccountService() {
  state_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeAccountService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Flag and record change under one lock, so the serving thread cannot add a request between the
// two.
void FakeAccountService::keep_no_requests() {
  std::lock_guard lock(state_->mutex);
  state_->keep_requests = false;
  state_->requests.clear();
  state_->requests.shrink_to_fit();
}

json::Value::Object echo_binding(const FakeRequest& request) {
  json::Value::Object out;
  // A key the request lacks is echoed as an empty string, so the reply has all four members even
  // for a request that did not parse.
  for (const char* key : {"contract", "installationIdentity", "serverNonce", "requestNonce"}) {
    const json::Value* v = request.envelope.is_object() ? request.envelope.find(key) : nullptr;
    out[key] = v != nullptr ? *v : json::Value("");
  }
  return out;
}

std::string reply_with_response(const FakeRequest& request, json::Value response) {
  auto reply = echo_binding(request);
  reply["response"] = std::move(response);
  return json::write_compact(json::Value(std::move(reply)));
}

std::string reply_with_error(const FakeRequest& request, std::string error) {
  auto reply = echo_binding(request);
  reply["error"] = std::move(error);
  return json::write_compact(json::Value(std::move(reply)));
}

std::string frame_bytes(std::uint32_t length, const std::string& body) {
  std::string out;
  // The lowest byte goes first: a length of 258 gives the bytes 2, 1, 0, 0. The length is not
  // compared with the body, so a test can announce a wrong one.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return out + body;
}

}  // namespace quillmarsh::testing
