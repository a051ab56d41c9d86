#pragma once

// One loopback HTTP service (the tests' own scriptable one) that answers
// every request with the answer of the moment: targets whose readers take
// an answer off a real connection set it from the input, then make the call.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz/few_threads.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::fuzz {

class LoopbackAnswers {
 public:
  LoopbackAnswers() {
    // One service answers the whole run: it keeps no record of the requests.
    http_.keep_no_requests();
    http_.answer_all([this](const test_support::ReceivedRequest&) {
      std::lock_guard hold(lock_);
      return current_;
    });
  }

  std::string base_url() const { return http_.base_url(); }

  // A request of this method and path is always answered so, whatever the
  // answer of the moment.
  void answer_route(std::string method, std::string path, int status, std::string body) {
    http_.answer(std::move(method), std::move(path), test_support::ScriptedAnswer::json(status, std::move(body)));
  }

  void answer_with(int status, std::string_view body) {
    std::lock_guard hold(lock_);
    current_ = test_support::ScriptedAnswer::json(status, std::string(body));
  }

  // The first byte of an answer input past the pick: below 0x80 a 200,
  // otherwise a status from 100 up in steps of four.
  static int status_of(std::uint8_t byte) { return byte < 0x80 ? 200 : 100 + (byte - 0x80) * 4; }

 private:
  test_support::FakeHttpService http_{test_support::ServiceTls::None, 0, kServingThreads};
  std::mutex lock_;
  test_support::ScriptedAnswer current_;
};

}  // namespace quillmarsh::fuzz
