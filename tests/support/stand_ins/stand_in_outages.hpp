#pragma once

// A development run's control over outages of one stand-in route: POST
// {"count":N} (0 to 10) at the control path makes the next N requests the
// route takes meet an outage of the service (503), as a real service that
// is briefly down answers; GET tells how many are still to come. The route
// asks `take()` before it answers, and answers the outage when it is true.

#include <atomic>
#include <string_view>

#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

class StandInOutages {
 public:
  // Serves the control at `control_path` on `service`.
  StandInOutages(FakeHttpService& service, std::string_view control_path);
  StandInOutages(const StandInOutages&) = delete;
  StandInOutages& operator=(const StandInOutages&) = delete;

  // Whether this request meets an outage; one is taken per request, however
  // many arrive at once.
  bool take();
  static ScriptedAnswer outage() { return ScriptedAnswer::json(503, R"({"error":"service_unavailable"})"); }

 private:
  ScriptedAnswer control(const ReceivedRequest& request);

  std::atomic<int> outages_{0};
};

}  // namespace quillmarsh::test_support
