/*
 * Sorts quillmarsh links and forwarded command lines by kind, parks each accepted value in one of
 * the shell's locked states, brings the main window forward and tells the page.
 * route_protocol_activation tries a direct destination first, then a web sign-in, then a broker
 * request. A second start first passes its lone scheme link through that route, then has its
 * arguments searched for a carrier file. The set-up hook runs the installation steps before it
 * touches the window, then routes the start-up link through the same path.
 */
#include "desktop/src/activation.hpp"

#include <limits>

#include "base/text/utf8.hpp"
#include "base/url/url.hpp"
#include "desktop/src/command_support.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kWindowUnavailable = "Quillmarsh main window is unavailable";
constexpr std::string_view kExactlyOneActivation = "Quillmarsh accepts exactly one protocol activation";
constexpr std::string_view kProtocolActivationInvalid = "Quillmarsh protocol activation is invalid";
constexpr std::string_view kDirectNavigationUnavailable = "Direct navigation state is unavailable";
constexpr std::string_view kWebSigninUnavailable = "Native web sign-in state is unavailable";
constexpr std::string_view kAnotherWebSignin = "Another native web sign-in request is already pending";
constexpr std::string_view kReplayUnavailable = "Quillmarsh activation replay state is unavailable";
constexpr std::string_view kPendingActivationUnavailable = "Quillmarsh pending activation state is unavailable";
constexpr std::string_view kAnotherBrokerActivation = "Another Keystead broker activation is already pending";

// Adds half the spare room to the monitor's origin: origin 1920, monitor 1920 and window 1280 give
// 1920 + 320 = 2240. The guard before the subtraction keeps the unsigned difference from wrapping
// for a larger window. The sum is made in 64 bits because origin and room together can pass the
// 32-bit maximum, where it is capped.
std::int32_t centred_axis(std::int32_t origin, std::uint32_t monitor, std::uint32_t window) {
  const std::int64_t room = monitor > window ? static_cast<std::int64_t>(monitor - window) / 2 : 0;
  const std::int64_t sum = static_cast<std::int64_t>(origin) + room;
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// The payload is null for every kind of activation, so the event says only that something may be
// waiting. The value itself stays in its state until a command takes it, as
// claim_direct_navigation does.
Outcome<void> raise_event(DesktopShell& shell) { return shell.emit(kActivationEvent, json::Value(nullptr)); }

// Stores the value and tells the page; a stored value stays when the window
// or the event fails afterwards.
Outcome<void> after_parking(DesktopShell& shell) {
  if (auto raised = bring_main_window_to_front(shell); !raised) return raised;
  return raise_event(shell);
}

}  // namespace

WindowPosition centre_position(const Monitor& monitor, WindowSize window) {
  return WindowPosition{centred_axis(monitor.x, monitor.width, window.width),
                        centred_axis(monitor.y, monitor.height, window.height)};
}

// Shows, restores and focuses in that order and stops at the first failure, so a window that
// cannot be shown is never asked to take focus.
Outcome<void> bring_main_window_to_front(DesktopShell& shell) {
  MainWindow* window = shell.main_window();
  if (window == nullptr) return fail(std::string(kWindowUnavailable));
  if (auto shown = window->show(); !shown) return shown;
  if (auto restored = window->unminimize(); !restored) return restored;
  return window->focus();
}

Outcome<void> route_protocol_activation(DesktopShell& shell, const std::vector<std::string>& links) {
  if (links.size() != 1) return fail(std::string(kExactlyOneActivation));
  const std::vector<std::string> one{links.front()};

  // With one link the parser's only failure, several destinations, cannot occur, so its error is
  // not passed on. A new destination replaces one not yet claimed.
  auto destination = parse_direct_destination(one);
  if (destination && destination->has_value()) {
    {
      // The inner block ends the lock before the window and the page are reached; the command that
      // claims the destination takes the same lock.
      auto state = lock_state(shell.states().direct_navigation, kDirectNavigationUnavailable);
      if (!state) return unexpected(state.error());
      **state = std::move(*destination);
    }
    return after_parking(shell);
  }

  auto web_signin = parse_native_web_signin_link(one);
  // A link with the web sign-in prefix that fails its check ends here with its own sentence and
  // never falls through to the broker parser.
  if (!web_signin) return unexpected(web_signin.error());
  if (web_signin->has_value()) {
    {
      auto state = lock_state(shell.states().native_web_signin, kWebSigninUnavailable);
      if (!state) return unexpected(state.error());
      // Only a different request is refused. The same id may be parked again, which raises the
      // window and the event once more.
      if (state->operator*().has_value() && **state != *web_signin) return fail(std::string(kAnotherWebSignin));
      **state = std::move(*web_signin);
    }
    return after_parking(shell);
  }

  auto request_id = parse_broker_request_link(one.front());
  if (!request_id) return fail(std::string(kProtocolActivationInvalid));
  auto queued = queue_broker_activation(shell, *request_id);
  if (!queued) return unexpected(queued.error());
  return {};
}

Outcome<bool> queue_broker_activation(DesktopShell& shell, const std::string& request_id) {
  // The replay lock is held for the whole operation, so two broker
  // activations are handled strictly one after the other; it is taken
  // before the pending-activation lock, always.
  auto replay = lock_state(shell.states().foreground_replay, kReplayUnavailable);
  if (!replay) return unexpected(replay.error());
  // An entry counts as known when either its key or its id matches: for request "abc", the key
  // "foreground_abc" or the id "abc" is enough.
  const std::string key = "foreground_" + request_id;
  bool known = false;
  for (const ReplayEntry& entry : **replay) {
    if (entry.key == key || entry.request_id == request_id) known = true;
  }
  // Comes before the replay answer, so repeating a known request still brings the window forward.
  // It also comes before queueing: when the window fails, no broker request is stored, unlike the
  // other two link kinds, which park first.
  if (auto raised = bring_main_window_to_front(shell); !raised) return unexpected(raised.error());
  if (known) return true;
  {
    auto pending = lock_state(shell.states().broker_activation, kPendingActivationUnavailable);
    if (!pending) return unexpected(pending.error());
    if (pending->operator*().has_value() && **pending != request_id) return fail(std::string(kAnotherBrokerActivation));
    **pending = request_id;
  }
  if (auto raised = raise_event(shell); !raised) return unexpected(raised.error());
  return false;
}

void handle_second_instance(DesktopShell& shell, const std::vector<std::string>& args) {
  std::optional<std::string> carrier;
  bool abandoned = false;
  for (const std::string& arg : args) {
    if (!is_carrier_candidate(arg)) continue;
    // A second candidate abandons the carrier altogether, even when it names the same file, and so
    // does one that fails its check. The line is then treated as if it had no carrier.
    if (carrier) {
      abandoned = true;
      break;
    }
    auto canonical = open_private_object_carrier_file(arg);
    if (!canonical) {
      abandoned = true;
      break;
    }
    carrier = std::move(*canonical);
  }

  if (carrier && !abandoned) {
    // The newest carrier replaces one still pending; no conflict is reported as it is for sign-in
    // and broker requests.
    if (auto state = shell.states().private_object_file.lock()) **state = std::move(carrier);
    (void)bring_main_window_to_front(shell);
    (void)raise_event(shell);
    return;
  }
  for (const std::string& arg : args) {
    // A link leaves the window alone here, because route_protocol_activation raises it for the
    // links it accepts.
    if (arg.size() >= kLinkPrefix.size() && arg.starts_with(kLinkPrefix)) return;
  }
  (void)bring_main_window_to_front(shell);
}

std::optional<std::string> scheme_link_of(const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_valid_utf8(args[1])) return std::nullopt;
  auto url = Url::parse(args[1]);
  if (!url || url->scheme() != "quillmarsh") return std::nullopt;
  return url->href();
}

void receive_forwarded_command_line(DesktopShell& shell, const std::vector<std::string>& args) {
  if (auto link = scheme_link_of(args)) (void)route_protocol_activation(shell, {*link});
  handle_second_instance(shell, args);
}

Outcome<void> setup_desktop_application(DesktopShell& shell, const SetupSteps& steps,
                                        const std::optional<std::string>& startup_link) {
  // The installation steps run in a fixed order and the first failure ends set-up, so the window
  // is shown only after the broker installation has passed its check.
  auto resources = steps.resource_folder();
  if (!resources) return fail("Quillmarsh resource path is unavailable: " + resources.error().message);
  auto local_data = steps.local_data_folder();
  if (!local_data) return fail("Quillmarsh local data path is unavailable: " + local_data.error().message);
  if (auto configured = steps.configure_installed_locations(*resources, *local_data); !configured) return configured;
  // Only whether the path can be found matters here; the path itself is not used.
  if (!steps.executable_path()) return fail("Quillmarsh executable identity is unavailable");
  if (auto evidence = steps.verify_broker_installation(); !evidence) return evidence;

  MainWindow* window = shell.main_window();
  if (window == nullptr) return fail(std::string(kWindowUnavailable));
  if (auto shown = window->show(); !shown) return shown;
  auto current = window->current_monitor();
  if (!current) return unexpected(current.error());
  auto primary = window->primary_monitor();
  if (!primary) return unexpected(primary.error());
  // The primary monitor stands in when the window is on none. With neither, centring is skipped
  // and set-up goes on with the window where it is.
  std::optional<Monitor> monitor = *current ? *current : *primary;
  if (monitor) {
    auto size = window->outer_size();
    if (!size) return unexpected(size.error());
    if (auto moved = window->move_to(centre_position(*monitor, *size)); !moved) return moved;
  }
  if (auto focused = window->focus(); !focused) return focused;

  // The outcome is dropped so that a bad start-up link does not end the program, as a failure
  // returned from this hook would.
  if (startup_link) (void)route_protocol_activation(shell, {*startup_link});

  // Values given to the ActivationStates constructor never went through after_parking, so a window
  // that started minimized is restored here when one of these three is waiting. Each lock is
  // released before the next is taken.
  bool waiting = false;
  {
    auto state = lock_state(shell.states().broker_activation, "broker activation state is unavailable");
    if (!state) return unexpected(state.error());
    waiting = waiting || state->operator*().has_value();
  }
  {
    auto state = lock_state(shell.states().native_web_signin, "native web sign-in state is unavailable");
    if (!state) return unexpected(state.error());
    waiting = waiting || state->operator*().has_value();
  }
  {
    auto state = lock_state(shell.states().private_object_file, "private object state is unavailable");
    if (!state) return unexpected(state.error());
    waiting = waiting || state->operator*().has_value();
  }
  if (waiting) return window->unminimize();
  return {};
}

}  // namespace quillmarsh::desktop
