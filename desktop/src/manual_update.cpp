#include "desktop/src/manual_update.hpp"

namespace quillmarsh::desktop {

// The verification itself belongs to the installation records, which the
// program does not carry yet. Until it does, every verification is refused,
// never reported as passed.
Outcome<std::string> verify_manual_update_receipt(const ManualUpdatePaths& /*paths*/) {
  return fail("manual product update verification is not available in this build");
}

}  // namespace quillmarsh::desktop
