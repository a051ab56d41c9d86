#pragma once

// Where the build a test program belongs to keeps its sources, its
// programs and its web UI. The folders are compiled into one object only: every other
// test source then compiles the same in any clone, so a compiler cache
// filled in one folder serves a build in another. The names stay those the
// tests have always used.

namespace quillmarsh::test_support {

// The source tree, absolute.
const char* source_dir();
// The folder the build puts its programs in, absolute.
const char* built_programs_dir();
// The folder of the built web UI the desktop embeds, absolute.
const char* built_ui_dir();

}  // namespace quillmarsh::test_support

#define QM_SOURCE_DIR (::quillmarsh::test_support::source_dir())
#define QM_BIN_DIR (::quillmarsh::test_support::built_programs_dir())
