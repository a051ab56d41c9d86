# The builds that compile every source once for CI (the sanitizer build and
# the release build) compile a target's sources in batches, one compiler run
# for several files (CMAKE_UNITY_BUILD): the headers and the templates the
# files share are then read and made once per batch instead of once per file,
# which took the cold sanitizer build to about three fifths of its CPU. The
# development build compiles each file on its own, so a change rebuilds only
# its file.
#
# Every file's local names (anonymous namespaces, static functions, local
# aliases) are its own: two files of one target never define the same one,
# so a batch holds any of a target's files. A file added later whose local
# name meets another's stops the batched builds with a redefinition or an
# ambiguous call naming both files; give the name a more precise one. A name
# that an earlier file of the batch defines and a later one only calls binds
# silently to the earlier one, so a helper's name says what it is for in its
# own file (`vault_store_refused`, not `refused`).
#
# The files below stay out of the batches in every build.
# - installation_settings.cpp: only a test build gives it a definition of
#   its own (QM_TEST_BUILD), and CMake keeps such a file out of a batch; in
#   a shipped build it would join one and move every later file of its
#   library to another batch, so the package build would compile again the
#   library's batches the test build of the same folder has made.
set(QM_UNITY_APART
  core/installation/installation_settings.cpp)

# GCC takes a batched file for a header, and a header's type that holds one
# of the anonymous namespace's for a fault (a header seen by several files
# would give it a different type in each); in a batch the file is compiled
# exactly once, so the warning says nothing there.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Called once every folder has been added: the property is a folder's own,
# so it is set in each folder that may compile the file.
function(qm_keep_apart_from_batches)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  list(TRANSFORM QM_UNITY_APART PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
