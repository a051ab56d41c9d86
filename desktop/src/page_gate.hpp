#pragma once

// Which calls the page may make. The program's own commands (no "plugin:"
// prefix) are admitted only from the application's own content, from any
// window; a framework command ("plugin:" + plugin + "|" + command) only when
// it is on the fixed list, from the window "main", from the own content.
// The list is constant data: nothing changes it while the program runs.

#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::desktop {

enum class PageCallRoute { backend, framework, refused };

PageCallRoute admit_page_call(std::string_view command, std::string_view window_label, bool local_content);

// "Command <name> not allowed by ACL".
std::string not_allowed_by_acl(std::string_view command);

// The admitted framework commands, sorted by their full key.
std::span<const std::string_view> allowed_framework_commands();

}  // namespace quillmarsh::desktop
