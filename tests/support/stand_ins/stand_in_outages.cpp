/*
 * Holds one atomic count of outages to come, which the control route reads or replaces and the
 * guarded route draws down by one per request.
 */
#include "tests/support/stand_ins/stand_in_outages.hpp"

#include <cstdint>
#include <string>

#include "base/json/reader.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::uint64_t kMostOutages = 10;

ScriptedAnswer count_answer(int status, int count) {
  return ScriptedAnswer::json(status, R"({"count":)" + std::to_string(count) + "}");
}

}  // namespace

StandInOutages::StandInOutages(FakeHttpService& service, std::string_view control_path) {
  for (const char* method : {"GET", "POST"}) {
    service.handle(method, std::string(control_path), [this](const ReceivedRequest& request) { return control(request); });
  }
}

// `left` keeps the count from before the decrement. With 1 left and two requests at once, one
// swaps 1 for 0 and returns true; the other's exchange fails, reloads 0 and returns false.
bool StandInOutages::take() {
  int left = outages_.load();
  while (left > 0 && !outages_.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

ScriptedAnswer StandInOutages::control(const ReceivedRequest& request) {
  if (request.method == "GET") return count_answer(200, outages_.load());
  auto body = json::parse(request.body);
  const json::Value* count = body && body->is_object() ? body->find("count") : nullptr;
  if (count == nullptr || count->kind() != json::Kind::unsigned_integer || count->as_unsigned() > kMostOutages) {
    return ScriptedAnswer::json(400, R"({"error":"count is a whole number from 0 to 10"})");
  }
  const int asked = static_cast<int>(count->as_unsigned());
  // Replaces the count, not adds to it: posting 3 with 2 left gives 3, and 0 ends the outages.
  outages_.store(asked);
  return count_answer(200, asked);
}

}  // namespace quillmarsh::test_support
