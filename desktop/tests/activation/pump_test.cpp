// The activation pump, the broker queue, second-instance handling and the
// set-up hook against a recording window.

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "desktop/src/activation.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

// Drives the activation code against a fake window that logs calls and a fake shell that counts
// events and owns the parked states. A link or file that is accepted is stored in its lock-guarded
// state, the window is raised and the page is told by an event; the tests read back all three. Log
// and counters are not reset within a shell's life, so the expected numbers are running totals.
// Poisoned locks, a missing window and failing set-up steps cover the error paths.
class RecordingWindow : public MainWindow {
 public:
  std::vector<std::string> log;
  std::optional<Monitor> current{Monitor{100, 50, 1920, 1080}};
  // Empty by default, so a test that also clears the current monitor leaves the code with no
  // monitor to place the window on.
  std::optional<Monitor> primary;
  WindowSize size{1000, 700};
  std::optional<WindowPosition> moved;
  bool fail_show = false;

  Outcome<void> show() override {
    log.push_back("show");
    if (fail_show) return fail("window system refused");
    return {};
  }
  Outcome<void> unminimize() override {
    log.push_back("unminimize");
    return {};
  }
  Outcome<void> focus() override {
    log.push_back("focus");
    return {};
  }
  Outcome<std::optional<Monitor>> current_monitor() override { return current; }
  Outcome<std::optional<Monitor>> primary_monitor() override { return primary; }
  Outcome<WindowSize> outer_size() override { return size; }
  // Kept in moved and not written to the log, so log comparisons cover show, unminimize and focus
  // only.
  Outcome<void> move_to(WindowPosition position) override {
    moved = position;
    return {};
  }
};

class RecordingShell : public DesktopShell {
 public:
  ActivationStates activation_states;
  RecordingWindow window;
  bool has_window = true;
  int events = 0;

  ActivationStates& states() override { return activation_states; }
  // The window object outlives a false has_window; only access to it is withheld, so a test can
  // take the window away and give it back.
  MainWindow* main_window() override { return has_window ? &window : nullptr; }
  Outcome<void> emit(std::string_view event, const json::Value& payload) override {
    // Checked here for all tests that emit: the event has one fixed name and a null payload, so it
    // carries nothing of the link itself.
    EXPECT_EQ(event, kActivationEvent);
    EXPECT_TRUE(payload.is_null());
    ++events;
    return {};
  }
  // Counts focus entries as raises, which holds as long as a raise focuses the window exactly
  // once.
  int raises() const {
    return static_cast<int>(std::count(window.log.begin(), window.log.end(), std::string("focus")));
  }
};

// Leaves a state poisoned by throwing while its guard is held: the guard is released during
// unwinding, and later attempts to lock report failure. Leaving the scope normally would not do
// this.
template <class State>
void poison(State& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

// The ids are 4 + 24 = 28 bytes, the shortest length the link parser takes, and differ only in
// their digits.
const std::string kSignin1 = "quillmarsh://web-signin/nws_" + std::string(24, '1');
const std::string kSignin2 = "quillmarsh://web-signin/nws_" + std::string(24, '2');

TEST(ActivationPump, ParksOneLinkOfEachKindAndTellsThePage) {
  RecordingShell shell;
  EXPECT_TRUE(route_protocol_activation(shell, {"quillmarsh://keystead"}));
  EXPECT_TRUE(route_protocol_activation(shell, {"quillmarsh://backup"}));
  // The first star opens the lock's result and the second the guard. The guard is a temporary that
  // is gone at the end of the statement, so the next call finds the state unlocked. Recovery has
  // replaced the earlier Keystead here without an error.
  EXPECT_EQ(**shell.activation_states.direct_navigation.lock(), "Recovery");
  EXPECT_TRUE(route_protocol_activation(shell, {kSignin1}));
  // Repeating the link that is already parked is accepted and tells the page again, which makes
  // this the fourth event.
  EXPECT_TRUE(route_protocol_activation(shell, {kSignin1}));
  EXPECT_EQ(shell.events, 4);

  // Unlike a direct destination, a different sign-in does not replace the parked one. It is
  // refused before the window is raised, so events and raises both stay at 4.
  auto second = route_protocol_activation(shell, {kSignin2});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another native web sign-in request is already pending");
  EXPECT_EQ(**shell.activation_states.native_web_signin.lock(), kSignin1.substr(24));
  EXPECT_EQ(shell.events, 4);
  EXPECT_EQ(shell.raises(), 4);

  EXPECT_EQ(route_protocol_activation(shell, {}).error().message, "Quillmarsh accepts exactly one protocol activation");
  EXPECT_EQ(route_protocol_activation(shell, {"quillmarsh://keystead/"}).error().message,
            "Quillmarsh protocol activation is invalid");
  // A malformed sign-in link keeps the sign-in parser's own sentence and does not fall through to
  // the general one above.
  EXPECT_EQ(route_protocol_activation(shell, {"quillmarsh://web-signin/x"}).error().message,
            "Native web sign-in request is invalid.");
}

TEST(ActivationPump, APoisonedStateIsReportedAndLeftAlone) {
  RecordingShell shell;
  poison(shell.activation_states.native_web_signin);
  EXPECT_EQ(route_protocol_activation(shell, {kSignin1}).error().message, "Native web sign-in state is unavailable");
  poison(shell.activation_states.direct_navigation);
  EXPECT_EQ(route_protocol_activation(shell, {"quillmarsh://keystead"}).error().message,
            "Direct navigation state is unavailable");
  EXPECT_EQ(shell.events, 0);
}

TEST(BrokerQueue, QueuesOneRequestAndRefusesADifferentOne) {
  RecordingShell shell;
  // False means that the request went into the queue; true, further down, means that it was found
  // in the replay list.
  EXPECT_EQ(queue_broker_activation(shell, "req-1").value(), false);
  EXPECT_EQ(queue_broker_activation(shell, "req-1").value(), false);
  EXPECT_EQ(shell.events, 2);
  auto other = queue_broker_activation(shell, "req-2");
  EXPECT_EQ(other.error().message, "Another Keystead broker activation is already pending");
  // Three calls give three raises but only two events: the refused request still brings the window
  // forward, where the waiting one can be seen.
  EXPECT_EQ(shell.raises(), 3);  // raised before the check
  EXPECT_EQ(shell.events, 2);
  EXPECT_EQ(**shell.activation_states.broker_activation.lock(), "req-1");

  shell.activation_states.broker_activation.lock().value()->reset();
  EXPECT_EQ(queue_broker_activation(shell, "req-2").value(), false);

  // The replay entry carries the request id behind a "foreground_" prefix. Although req-2 is
  // pending, req-3 is answered with true and not refused, so the replay list is consulted before
  // the pending slot, which stays as it was.
  shell.activation_states.foreground_replay.lock().value()->push_back({"foreground_req-3", "other"});
  EXPECT_EQ(queue_broker_activation(shell, "req-3").value(), true);
  EXPECT_EQ(**shell.activation_states.broker_activation.lock(), "req-2");
}

TEST(BrokerQueue, NeedsTheWindowAndSoundLocks) {
  RecordingShell shell;
  shell.has_window = false;
  EXPECT_EQ(queue_broker_activation(shell, "req-1").error().message, "Quillmarsh main window is unavailable");
  // The window is looked up before anything is stored, so a failed call leaves no request behind.
  EXPECT_FALSE(shell.activation_states.broker_activation.lock().value()->has_value());
  shell.has_window = true;
  poison(shell.activation_states.broker_activation);
  EXPECT_EQ(queue_broker_activation(shell, "req-1").error().message,
            "Quillmarsh pending activation state is unavailable");
  // Both states are poisoned by now, and the replay sentence is the one reported, because that
  // lock is taken first. Swapping the two locks would change this message.
  poison(shell.activation_states.foreground_replay);
  EXPECT_EQ(route_protocol_activation(shell, {"quillmarsh://keystead/requests/req-1"}).error().message,
            "Quillmarsh activation replay state is unavailable");
}

// Uses real files, because a carrier path that names no existing file is not taken.
class SecondInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-second-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "a.quillmarsh-private-object") << "carrier";
    std::ofstream(dir_ / "b.quillmarsh-private-object") << "carrier";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(SecondInstance, TakesOneCarrierOrRaisesTheWindow) {
  RecordingShell shell;
  handle_second_instance(shell, {"/prog"});
  EXPECT_EQ(shell.raises(), 1);
  EXPECT_EQ(shell.events, 0);

  handle_second_instance(shell, {"/prog", path("a.quillmarsh-private-object")});
  EXPECT_EQ(**shell.activation_states.private_object_file.lock(), path("a.quillmarsh-private-object"));
  EXPECT_EQ(shell.events, 1);

  // A later carrier replaces the parked one, as with direct destinations and unlike sign-ins.
  handle_second_instance(shell, {"/prog", path("b.quillmarsh-private-object")});
  EXPECT_EQ(**shell.activation_states.private_object_file.lock(), path("b.quillmarsh-private-object"));

  // Two carriers at once, a missing file and an upper-case extension are not stored and send no
  // event, but each still raises the window. That makes six raises against two events.
  handle_second_instance(shell, {"/prog", path("a.quillmarsh-private-object"), path("b.quillmarsh-private-object")});
  handle_second_instance(shell, {"/prog", path("missing.quillmarsh-private-object")});
  handle_second_instance(shell, {"/prog", path("a.QUILLMARSH-PRIVATE-OBJECT")});
  EXPECT_EQ(**shell.activation_states.private_object_file.lock(), path("b.quillmarsh-private-object"));
  EXPECT_EQ(shell.events, 2);
  EXPECT_EQ(shell.raises(), 6);

  // A link beside another argument is dropped entirely, without even a raise.
  handle_second_instance(shell, {"/prog", "quillmarsh://keystead", "--x"});
  EXPECT_EQ(shell.raises(), 6);
}

TEST_F(SecondInstance, ForwardedLinksGoThroughThePumpOnlyWhenAlone) {
  RecordingShell shell;
  receive_forwarded_command_line(shell, {"/prog", "quillmarsh://keystead"});
  EXPECT_EQ(**shell.activation_states.direct_navigation.lock(), "Keystead");
  EXPECT_EQ(shell.events, 1);
  // Clears the slot so that the next check can tell a dropped link from one left over.
  shell.activation_states.direct_navigation.lock().value()->reset();
  receive_forwarded_command_line(shell, {"/prog", "quillmarsh://keystead", "--x"});
  EXPECT_FALSE(shell.activation_states.direct_navigation.lock().value()->has_value());
  EXPECT_EQ(shell.events, 1);

  poison(shell.activation_states.private_object_file);
  receive_forwarded_command_line(shell, {"/prog", path("a.quillmarsh-private-object")});
  EXPECT_EQ(shell.events, 2);  // raised and told even though nothing could be stored
  // Only the scheme is brought to lower case; the rest of the link keeps its spelling.
  EXPECT_EQ(scheme_link_of({"/prog", "QUILLMARSH://Keystead"}).value_or(""), "quillmarsh://Keystead");
  EXPECT_FALSE(scheme_link_of({"/prog", "https://example.test/"}));
}

// The callbacks are given by position and must follow the field order of SetupSteps. Three of them
// have the same type, so swapping those would still compile. Tests take a fresh copy and replace
// one step.
SetupSteps working_steps() {
  return SetupSteps{
      [] { return Outcome<std::string>("/opt/quillmarsh"); },
      [] { return Outcome<std::string>("/home/u/.local/share/com.tarnwick.desktop.quillmarsh"); },
      [](const std::string&, const std::string&) { return Outcome<void>(); },
      [] { return Outcome<std::string>("/opt/quillmarsh/quillmarsh-desktop"); },
      [] { return Outcome<void>(); },
  };
}

TEST(SetupHook, CentresTheWindowAndRoutesTheStartupLink) {
  RecordingShell shell;
  ASSERT_TRUE(setup_desktop_application(shell, working_steps(), std::string("quillmarsh://keystead")));
  // Centred on the monitor, including its offset: x = 100 + (1920 - 1000) / 2 = 560 and y = 50 +
  // (1080 - 700) / 2 = 240.
  EXPECT_EQ(shell.window.moved, (WindowPosition{560, 240}));
  EXPECT_EQ(**shell.activation_states.direct_navigation.lock(), "Keystead");
  EXPECT_EQ(shell.events, 1);

  RecordingShell big;
  // Larger than the monitor: plain centring would give x = 100 + (1920 - 4000) / 2 = -940, so the
  // position is held at the monitor's own corner.
  big.window.size = {4000, 3000};
  ASSERT_TRUE(setup_desktop_application(big, working_steps(), std::nullopt));
  EXPECT_EQ(big.window.moved, (WindowPosition{100, 50}));
  EXPECT_EQ(big.window.log, (std::vector<std::string>{"show", "focus"}));

  RecordingShell none;
  none.window.current.reset();
  // Neither a missing monitor nor a link that leads nowhere fails the set-up; the window stays
  // where it is and no event is sent.
  ASSERT_TRUE(setup_desktop_application(none, working_steps(), std::string("quillmarsh://keystead/")));
  EXPECT_FALSE(none.window.moved);
  EXPECT_EQ(none.events, 0);

  RecordingShell parked;
  **parked.activation_states.native_web_signin.lock() = "nws_x";
  ASSERT_TRUE(setup_desktop_application(parked, working_steps(), std::nullopt));
  // A sign-in parked before set-up makes it unminimize the window as well, where the run with
  // nothing parked logged only show and focus.
  EXPECT_EQ(parked.window.log.back(), "unminimize");
  // 2147483000 + (4000 - 10) / 2 = 2147484995 lies beyond the 32-bit range, so the result stops at
  // the largest int and does not wrap.
  EXPECT_EQ(centre_position(Monitor{2147483000, 0, 4000, 100}, WindowSize{10, 10}).x, 2147483647);
}

TEST(SetupHook, EndsWithTheFirstFailingStepsSentence) {
  auto steps = working_steps();
  steps.resource_folder = [] { return Outcome<std::string>(fail("no folder")); };
  RecordingShell shell;
  EXPECT_EQ(setup_desktop_application(shell, steps, std::nullopt).error().message,
            "Quillmarsh resource path is unavailable: no folder");
  // Starts again from working steps, so that one failure at a time decides the message.
  steps = working_steps();
  steps.local_data_folder = [] { return Outcome<std::string>(fail("no data")); };
  EXPECT_EQ(setup_desktop_application(shell, steps, std::nullopt).error().message,
            "Quillmarsh local data path is unavailable: no data");
  steps = working_steps();
  steps.executable_path = [] { return Outcome<std::string>(fail("gone")); };
  // The cause "gone" does not appear here, while the two folder errors above append theirs after a
  // colon.
  EXPECT_EQ(setup_desktop_application(shell, steps, std::nullopt).error().message,
            "Quillmarsh executable identity is unavailable");
  shell.has_window = false;
  EXPECT_EQ(setup_desktop_application(shell, working_steps(), std::nullopt).error().message,
            "Quillmarsh main window is unavailable");
  shell.has_window = true;
  poison(shell.activation_states.private_object_file);
  EXPECT_EQ(setup_desktop_application(shell, working_steps(), std::nullopt).error().message,
            "private object state is unavailable");
  // The shell is shared by all the runs above, so this covers their joint log: if the window was
  // touched at all, showing it came first.
  EXPECT_TRUE(shell.window.log.empty() || shell.window.log.front() == "show");
}

}  // namespace
}  // namespace quillmarsh::desktop
