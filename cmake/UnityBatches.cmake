# Every build compiles a target's sources in batches, one compiler run for
# several files (CMAKE_UNITY_BUILD, which the dev, asan and release presets
# set): the headers and the templates the files share are then read and
# made once per batch instead of once per file. That took the cold
# sanitizer build to about three fifths of its CPU, a batch of one folder's
# tests to about a quarter of its files' separate compiles, and the
# development build's programs and libraries to about a third (431 s
# against 1,395 s one file a compile, a cold build). A change to one file
# rebuilds its batch, a few seconds more than the file alone, beside the
# links of every program on its library that such a change makes anyway; a
# change to a header rebuilds fewer, larger compiles.
#
# Every file's local names (anonymous namespaces, static functions, local
# aliases) are its own: two files of one target never define the same one,
# so a batch holds any of a target's files. A file added later whose local
# name meets another's stops the batched builds with a redefinition or an
# ambiguous call naming both files; give the name a more precise one. A name
# that an earlier file of the batch defines and a later one only calls binds
# silently to the earlier one, so a helper's name says what it is for in its
# own file (`vault_store_refused`, not `refused`).

# GCC takes a batched file for a header, and a header's type that holds one
# of the anonymous namespace's for a fault (a header seen by several files
# would give it a different type in each); in a batch the file is compiled
# exactly once, so the warning says nothing there.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
