#pragma once

// Which command-line arguments and forwarded links count as activations, and
// how each kind is validated. Arguments are the process's raw byte strings:
// text that is not UTF-8 is never a link, while a carrier file is known by its
// extension alone. A candidate that fails validation is an error, never an
// ignored argument.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::desktop {

using Arguments = std::span<const std::string>;

inline constexpr std::string_view kWebSigninLinkPrefix = "quillmarsh://web-signin/";
inline constexpr std::string_view kBrokerRequestLinkPrefix = "quillmarsh://keystead/requests/";
inline constexpr std::string_view kLinkPrefix = "quillmarsh://";
inline constexpr std::string_view kCarrierExtension = "quillmarsh-private-object";
inline constexpr std::uint64_t kCarrierMaxBytes = 22'020'096;

// The request id of the one "quillmarsh://web-signin/" link among the
// arguments, nothing when there is none, or the failure sentence.
Outcome<std::optional<std::string>> parse_native_web_signin_link(Arguments args);

// "Keystead" or "Recovery" for the one destination link among the arguments.
Outcome<std::optional<std::string>> parse_direct_destination(Arguments args);

// Every argument that looks like a broker request link, in order.
std::vector<std::string> collect_broker_request_links(Arguments args);

// The request id of "quillmarsh://keystead/requests/<id>", or the core error
// of a malformed broker activation for every other form.
Result<std::string, services::CoreError> parse_broker_request_link(std::string_view link);

// The extension of a path's final component: the text after its last dot; a
// component whose only dot leads it ("..x") has none, nor has "..".
std::optional<std::string_view> path_extension(std::string_view path);

// Whether the argument names a private-object carrier by its extension.
bool is_carrier_candidate(std::string_view arg);

// Checks a carrier path without reading its content: absolute, the carrier
// extension, a regular file (never a link or folder) of 1 to 22,020,096
// bytes. Gives its canonical path or the refusal sentence.
Outcome<std::string> open_private_object_carrier_file(const std::string& path);

}  // namespace quillmarsh::desktop
