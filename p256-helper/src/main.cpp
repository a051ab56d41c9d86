// The protected P-256 helper has no service on this platform: whatever it is
// started with, it says so on standard error and fails. It reads no argument,
// no input, and writes nothing to standard output, so a caller waiting for a
// JSON answer reads an empty output.
#include "p256-helper/src/report.hpp"

int main() { return quillmarsh::p256_helper::report_protected_helper_unavailable(); }
