/*
 * Prints the fixed refusal, flushes it and returns 1 for main to exit with.
 */
#include "p256-helper/src/report.hpp"

namespace quillmarsh::p256_helper {

int report_protected_helper_unavailable(std::FILE* err) {
  std::fputs(kUnavailableLine, err);
  std::fflush(err);
  return 1;
}

}  // namespace quillmarsh::p256_helper
