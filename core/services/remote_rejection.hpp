#pragma once

// What of a service's refusal may reach the person: its status and, when
// the answer names one, a short error code. The answer's own words never
// reach a sentence, however they are bounded or cleaned: a service (or
// whatever stands between) could otherwise put text of its choosing in
// front of the person under this program's name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/services/core_error.hpp"

namespace quillmarsh::services {

inline constexpr std::size_t kRejectionCodeMaxBytes = 64;

// The first of the answer's "error" and "code" members that is a text of 1
// to 64 ASCII letters, digits, '_', '-' or '.'; empty when there is none.
std::string rejection_code(std::string_view answer);

// ActorHubRejected with the status and the code (or nothing) as its detail.
CoreError rejection_without_remote_text(std::uint16_t status, std::string_view answer);

}  // namespace quillmarsh::services
