#include "tests/support/build_paths.hpp"

namespace quillmarsh::test_support {

const char* source_dir() { return QM_BUILD_SOURCE_DIR; }

const char* built_programs_dir() { return QM_BUILD_PROGRAMS_DIR; }

}  // namespace quillmarsh::test_support
