/*
 * Gives three build folder paths, which come as macros from the included values header.
 */
#include "tests/support/build_paths.hpp"

#include "build_paths_values.hpp"

namespace quillmarsh::test_support {

const char* source_dir() { return QM_BUILD_SOURCE_DIR; }

const char* built_programs_dir() { return QM_BUILD_PROGRAMS_DIR; }

const char* built_ui_dir() { return QM_BUILD_UI_DIST_DIR; }

}  // namespace quillmarsh::test_support
