#pragma once

// What the custody gate of the native Keystead host gives the portable-key
// commands once this computer's host may hold keys: the host's app instance
// id (which names it in backups and transfers as "keystead-host:<id>") and
// its actor registration id. Most commands use the gate only as a
// precondition and drop the context at once.

#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace quillmarsh::desktop {

struct CustodyHostContext {
  std::string appInstanceId;
  std::string actorRegistrationId;
};

// The gate: the context, or the sentence that says what the person must
// finish first.
using CustodyGate = std::function<Outcome<CustodyHostContext>()>;

// Without a gate (no protected host activation in this program yet) every
// portable-key command stops here.
inline constexpr std::string_view kFinishProtectedKeysteadActivation =
    "Finish protected Keystead activation before enabling custody.";

inline constexpr std::string_view kSourceHostRefPrefix = "keystead-host:";

}  // namespace quillmarsh::desktop
