#pragma once

// A scripted stand-in for the account service: a thread serving one pipe
// name, reading one request frame per connection and answering as the
// script says (a frame, raw bytes, silence, or a closed connection). The
// helpers build answers that echo the request's binding, for tests to tamper
// with.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"

namespace quillmarsh::testing {

struct FakeAnswer {
  enum class Kind { frame, raw, silence, close };
  Kind kind = Kind::close;
  std::string bytes;

  // One frame around the body.
  static FakeAnswer frame(std::string body) { return {Kind::frame, std::move(body)}; }
  // Bytes written as they are (a frame header of the test's own choosing).
  static FakeAnswer raw(std::string bytes) { return {Kind::raw, std::move(bytes)}; }
  // Keep the connection open and say nothing.
  static FakeAnswer silence() { return {Kind::silence, {}}; }
  static FakeAnswer close() { return {Kind::close, {}}; }
};

struct FakeRequest {
  std::string body;       // the request frame's text; empty when none arrived
  json::Value envelope;   // the parsed body (null when it did not parse)
};

using FakeScript = std::function<FakeAnswer(const FakeRequest&)>;

class FakeAccountService {
 public:
  // nullptr when the pipe cannot be served.
  static std::unique_ptr<FakeAccountService> start(const std::string& pipe_name, FakeScript script);
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // Every request body received, in order (empty for a connection that
  // closed without a frame).
  std::vector<std::string> requests() const;
  // Records no request from now on: for a caller that keeps one service for
  // many short runs (a fuzz target's inputs), whose record would otherwise
  // grow with every run.
  void keep_no_requests();

  struct State;  // the serving thread's, shared with it

 private:
  explicit FakeAccountService(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The answer envelope that binds to the request: contract, installation
// identity, server nonce and request nonce as the request sent them.
json::Value::Object echo_binding(const FakeRequest& request);
// The echoed binding with `response` set, as text.
std::string reply_with_response(const FakeRequest& request, json::Value response);
// The echoed binding with `error` set, as text.
std::string reply_with_error(const FakeRequest& request, std::string error);
// A 4-byte little-endian length (any value) followed by the body.
std::string frame_bytes(std::uint32_t length, const std::string& body);

}  // namespace quillmarsh::testing
