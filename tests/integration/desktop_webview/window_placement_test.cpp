// Where the window opens, in the real window under Xvfb: on the bare X
// server and under a window manager (openbox, as on a person's desktop),
// the window stands whole on its monitor, centred. Under the manager the
// window is framed only after it is shown, and a window centred by the size
// its surface read before that (a pixel or two) stood with its top-left
// corner at the monitor's middle, half of it off the screen. The page reads the
// window's place, its size and its monitor through the window queries the
// page may make, once it has loaded (well after the start's centring).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

using namespace std::chrono_literals;
using quillmarsh::test_support::DevStackWindow;

constexpr const char* kPlacement = R"JS(
  const page = await waitFor(() => byTestId("quillmarsh-account-gate") ?? byTestId("quillmarsh-product-shell"), 120000);
  if (page === null) { say("page:timeout"); return; }
  const read = async (command) => {
    const answer = await invoke("plugin:window|" + command, {});
    return answer.startsWith("ok:") ? answer.slice(3) : "null";
  };
  say("position:" + await read("outer_position"));
  say("size:" + await read("outer_size"));
  say("monitor:" + await read("current_monitor"));
)JS";

struct Row {
  const char* name;
  const char* window_manager;
};

// Named by the row, so the test's name is the same in every listing.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class WindowPlacement : public ::testing::TestWithParam<Row> {};

std::int64_t member(const quillmarsh::json::Value& value, std::initializer_list<const char*> path) {
  const quillmarsh::json::Value* at = &value;
  for (const char* key : path) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (at == nullptr) return -1;
  }
  if (at->kind() == quillmarsh::json::Kind::unsigned_integer) return static_cast<std::int64_t>(at->as_unsigned());
  if (at->kind() == quillmarsh::json::Kind::negative_integer) return at->as_negative();
  return -1;
}

quillmarsh::json::Value said_value(const DevStackWindow& run, const std::string& prefix) {
  for (const std::string& line : run.said()) {
    if (!line.starts_with(prefix)) continue;
    if (auto value = quillmarsh::json::parse(line.substr(prefix.size()))) return std::move(*value);
  }
  return quillmarsh::json::Value(nullptr);
}

TEST_P(WindowPlacement, OpensWholeOnItsMonitorAndCentred) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "the development stack's tools are not installed";
  const Row& row = GetParam();
  DevStackWindow::Options options;
  options.first_run = false;
  if (row.window_manager[0] != '\0') {
    if (::access(row.window_manager, X_OK) != 0) GTEST_SKIP() << row.window_manager << " is not installed";
    options.window_manager = row.window_manager;
  }
  DevStackWindow run(QM_BIN_DIR, kPlacement, options);
  ASSERT_TRUE(run.wait_for("done", 300s)) << run.report();

  const auto position = said_value(run, "position:");
  const auto size = said_value(run, "size:");
  const auto monitor = said_value(run, "monitor:");
  const std::int64_t x = member(position, {"x"});
  const std::int64_t y = member(position, {"y"});
  const std::int64_t width = member(size, {"width"});
  const std::int64_t height = member(size, {"height"});
  const std::int64_t mx = member(monitor, {"position", "x"});
  const std::int64_t my = member(monitor, {"position", "y"});
  const std::int64_t mw = member(monitor, {"size", "width"});
  const std::int64_t mh = member(monitor, {"size", "height"});
  ASSERT_GT(mw, 0) << run.report();
  ASSERT_GT(mh, 0) << run.report();
  // The window's own size, at least: 960 x 640, its frame beside it.
  EXPECT_GE(width, 960) << run.report();
  EXPECT_GE(height, 640) << run.report();
  // Whole on its monitor.
  EXPECT_GE(x, mx) << run.report();
  EXPECT_GE(y, my) << run.report();
  EXPECT_LE(x + width, mx + mw) << run.report();
  EXPECT_LE(y + height, my + mh) << run.report();
  // Centred, within what a frame the manager adds after the centring moves.
  EXPECT_LE(std::abs(x - (mx + (mw - width) / 2)), 32) << run.report();
  EXPECT_LE(std::abs(y - (my + (mh - height) / 2)), 32) << run.report();
  EXPECT_EQ(run.finish(), 0) << run.report();
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowPlacement,
                         ::testing::Values(Row{"BareXServer", ""}, Row{"UnderOpenbox", "/usr/bin/openbox"}),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
