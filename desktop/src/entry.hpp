#pragma once

// The program's entry: the whole command line is settled before any window,
// plugin or other instance exists. The phases run in a fixed order and the
// first fault ends the program, so only the earliest phase's fault is told.

#include <functional>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/activation_links.hpp"

namespace quillmarsh::desktop {

// What the command line parked for the activation states.
struct StartupActivations {
  std::optional<std::string> native_web_signin;
  std::optional<std::string> direct_destination;
  std::optional<std::string> broker_request;
  std::optional<std::string> private_object_carrier;
  friend bool operator==(const StartupActivations&, const StartupActivations&) = default;
};

// The four paths of the manual-update mode, in command-line order.
struct ManualUpdatePaths {
  std::string manifest;
  std::string artifact;
  std::string installed_record;
  std::string installed_executable;
};

// Verifies a manual update and gives its receipt as compact JSON, or the
// reason it failed.
using ManualUpdateVerifier = std::function<Outcome<std::string>(const ManualUpdatePaths&)>;

// How the command line ends: either the process stops now with these outputs
// and this exit code, or the application runs with the parked activations.
struct EntryDecision {
  std::optional<int> exit_code;
  std::string standard_output;
  std::string standard_error;
  StartupActivations activations;
};

inline constexpr int kExitCommandLineFailure = 2;
inline constexpr int kExitRuntimeFailure = 101;

EntryDecision settle_command_line(Arguments args, const ManualUpdateVerifier& verify);

// Phases 2 to 5 alone: the activations of a command line, or the one line
// (prefix and reason) that refuses it. A second start runs the same check
// before it forwards anything.
Outcome<StartupActivations> parse_startup_activations(Arguments args);

}  // namespace quillmarsh::desktop
