#pragma once

#include <cstdlib>
#include <string_view>

namespace quillmarsh::testing {

// A build that records source coverage (the sanitizer build) links the
// coverage runtime into every program, and that runtime marks each process
// it starts in with one variable of its own, at the process's start: a child
// given a sealed environment holds it all the same, as this test process
// does. It is the build's own mark, never something carried over; in a build
// without coverage no process has it, and it counts like any other name.
inline bool set_by_coverage_runtime(std::string_view name) {
  constexpr std::string_view kMark = "__LLVM_PROFILE_RT_INIT_ONCE";
  return name == kMark && std::getenv(kMark.data()) != nullptr;
}

}  // namespace quillmarsh::testing
