#pragma once

// The serving mode: builds, in one fixed order, everything the listener
// needs from the installed artefacts, then serves until the listener cannot
// go on. The first failure ends start-up with one message.

#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::account_service {

struct ServeSettings {
  platform::KeyStorage* keyStorage = nullptr;
  Random* random = nullptr;
};

// Returns only with a failure message.
std::string serve_installed(const std::vector<std::string>& args, const ServeSettings& settings);

}  // namespace quillmarsh::account_service
