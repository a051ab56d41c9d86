#pragma once

// Activations while the application runs: the set-up hook, the activation
// pump every quillmarsh link goes through, the broker activation queue, and
// the handling of a second start's forwarded command line. The window system
// and the page are reached through DesktopShell, so the same code drives the
// real window and the tests' recording one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "desktop/src/activation_links.hpp"
#include "desktop/src/activation_states.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kActivationEvent = "quillmarsh://keystead-broker-activation";
inline constexpr std::string_view kMainWindowLabel = "main";

struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

// The window "main" as the activation code uses it; every failure is the
// window system's text.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual Outcome<void> show() = 0;
  virtual Outcome<void> unminimize() = 0;
  virtual Outcome<void> focus() = 0;
  virtual Outcome<std::optional<Monitor>> current_monitor() = 0;
  virtual Outcome<std::optional<Monitor>> primary_monitor() = 0;
  virtual Outcome<WindowSize> outer_size() = 0;
  virtual Outcome<void> move_to(WindowPosition position) = 0;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual ActivationStates& states() = 0;
  // nullptr when the window "main" does not exist.
  virtual MainWindow* main_window() = 0;
  // Raises an application event to every page and listener.
  virtual Outcome<void> emit(std::string_view event, const json::Value& payload) = 0;
};

// Centred on the monitor's full size; a window larger than the monitor goes
// to its top-left corner.
WindowPosition centre_position(const Monitor& monitor, WindowSize window);

Outcome<void> bring_main_window_to_front(DesktopShell& shell);

// Parks exactly one link and tells the page; the failure text otherwise.
Outcome<void> route_protocol_activation(DesktopShell& shell, const std::vector<std::string>& links);

// true: the replay list knew the request and nothing was queued; false: the
// request is the pending broker activation.
Outcome<bool> queue_broker_activation(DesktopShell& shell, const std::string& request_id);

// Takes a private-object carrier from a forwarded command line or raises the
// window. Reports nothing.
void handle_second_instance(DesktopShell& shell, const std::vector<std::string>& args);

// The link the URL-scheme handling sees in a command line: present only when
// the line is the program's path and one argument that parses as a URL of
// the scheme "quillmarsh"; given as the parsed URL's text.
std::optional<std::string> scheme_link_of(const std::vector<std::string>& args);

// Everything a second start forwards reaches the running instance here:
// first the scheme link (through the pump), then the second-instance handler.
void receive_forwarded_command_line(DesktopShell& shell, const std::vector<std::string>& args);

// What the set-up hook asks of the installation before it touches the
// window. Each step gives its own failure sentence.
struct SetupSteps {
  std::function<Outcome<std::string>()> resource_folder;
  std::function<Outcome<std::string>()> local_data_folder;
  std::function<Outcome<void>(const std::string& resources, const std::string& local_data)> configure_installed_locations;
  std::function<Outcome<std::string>()> executable_path;
  std::function<Outcome<void>()> verify_broker_installation;
};

// The set-up hook: its failure ends the program.
Outcome<void> setup_desktop_application(DesktopShell& shell, const SetupSteps& steps,
                                        const std::optional<std::string>& startup_link);

}  // namespace quillmarsh::desktop
