/*
 * Sorts each call from the page into one of three routes, working only from the command's text,
 * the window label and the content's origin. The list of framework commands is built and sorted at
 * compile time, and the lookup is a binary search over it. That same array is handed out as a
 * read-only view, so whoever lists the commands sees exactly what the gate enforces. No function
 * here keeps state between calls.
 */
#include "desktop/src/page_gate.hpp"

#include <algorithm>
#include <array>

namespace quillmarsh::desktop {
namespace {

// The default sets of the nine core plugins, and nothing beyond them: no
// command of the URL-scheme plugin, no window command that changes a window
// other than the maximize toggle, no webview command that makes webviews.
constexpr auto kAllowed = [] {
  // The size is written by hand and must change with the list. One entry too many does not
  // compile; one too few leaves an empty string_view, which the sort would put first and the
  // public list would then show.
  std::array<std::string_view, 92> keys{
      "plugin:app|bundle_type", "plugin:app|framework_version", "plugin:app|identifier", "plugin:app|name",
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
      "plugin:app|version",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
      "plugin:window|title",
  };
  // The entries above are grouped for reading, so a new one may go anywhere; binary_search gives
  // reliable answers only on sorted keys.
  std::sort(keys.begin(), keys.end());
  return keys;
}();

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// The span points into a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const std::string_view> allowed_framework_commands() { return kAllowed; }

// Anything without the exact lower-case prefix counts as the program's own command and is not
// looked up here, so an unknown name still routes to the backend when the content is local.
PageCallRoute admit_page_call(std::string_view command, std::string_view window_label, bool local_content) {
  if (!command.starts_with(kPluginPrefix)) return local_content ? PageCallRoute::backend : PageCallRoute::refused;
  // The whole key is compared, with no wildcard for a plugin: "plugin:event|emit" from a local
  // "main" goes to the framework, while "plugin:event|other", or the same emit from another
  // window, is refused.
  const bool listed = std::binary_search(kAllowed.begin(), kAllowed.end(), command);
  return listed && local_content && window_label == "main" ? PageCallRoute::framework : PageCallRoute::refused;
}

std::string not_allowed_by_acl(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace quillmarsh::desktop
