// The commands that answer for parked activations, and the badge bound. A
// command is in the table when its body exists; every other name is "not
// found" until its feature lands.

#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kDirectNavigationStateUnavailable = "Direct navigation state is unavailable";
constexpr std::string_view kPrivateObjectUnavailable = "private-object pending state is unavailable";
constexpr std::uint32_t kBadgeBound = 1000;

// Takes the destination out, so it is delivered once.
Outcome<JsonText> claim_direct_navigation(CommandCall& call) {
  auto state = lock_state(call.states().direct_navigation, kDirectNavigationStateUnavailable);
  if (!state) return unexpected(state.error());
  std::optional<std::string> taken = std::exchange(**state, std::nullopt);
  return taken ? json_string(*taken) : json_null();
}

// Forgets the pending carrier; the file itself is not touched.
Outcome<JsonText> cancel_pending_private_object(CommandCall& call) {
  auto state = lock_state(call.states().private_object_file, kPrivateObjectUnavailable);
  if (!state) return unexpected(state.error());
  state->operator*().reset();
  return json_null();
}

// Only bounds its argument: no window, taskbar or state changes.
Outcome<JsonText> set_app_badge(CommandCall& call) {
  auto count = call.count("count");
  if (!count) return unexpected(count.error());
  if (*count >= kBadgeBound) return fail("desktop badge count exceeds the supported bound");
  return json_null();
}

}  // namespace

std::vector<CommandEntry> navigation_commands() {
  return {
      {"cancel_pending_private_object", CommandKind::sync, cancel_pending_private_object},
      {"claim_direct_navigation", CommandKind::sync, claim_direct_navigation},
      {"set_app_badge", CommandKind::sync, set_app_badge},
  };
}

}  // namespace quillmarsh::desktop
