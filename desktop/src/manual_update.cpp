/*
 * Passes the request's four paths on in positional order, manifest first, and returns the
 * verification's outcome, receipt or error, unchanged.
 */
#include "desktop/src/manual_update.hpp"

#include "core/update/manual_update.hpp"

namespace quillmarsh::desktop {

Outcome<std::string> verify_manual_update_receipt(const ManualUpdatePaths& paths) {
  return update::run_manual_update_verification(paths.manifest, paths.artifact, paths.installed_record,
                                                paths.installed_executable);
}

}  // namespace quillmarsh::desktop
