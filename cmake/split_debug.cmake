# cmake -DOBJCOPY=<objcopy> -DPROGRAM=<installed program> [-DDEBUG_DIR=<folder>]
#       [-DPART=strip|debug -DBUILT=<built program>] -P split_debug.cmake
#
# Leaves PROGRAM stripped, with its debug information in <name>.debug beside
# it, or in DEBUG_DIR when given; the stripped file names the debug file
# (with its checksum) so debuggers and symbolizers find it. What an
# installation pins is the stripped file.
#
# A package ships the two halves apart: PART=strip strips PROGRAM and names
# the debug file it would have; PART=debug writes only that debug file, from
# the built program, into DEBUG_DIR. Both take the debug information from the
# same built bytes, so the checksum the stripped file names holds.
get_filename_component(dir "${PROGRAM}" DIRECTORY)
get_filename_component(name "${PROGRAM}" NAME)
if(NOT DEBUG_DIR)
  set(DEBUG_DIR "${dir}")
endif()
if(PART STREQUAL "debug")
  file(MAKE_DIRECTORY "${DEBUG_DIR}")
  execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${BUILT}" "${DEBUG_DIR}/${name}.debug" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${DEBUG_DIR}/${name}.debug" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  return()
endif()
if(PART STREQUAL "strip")
  # The debug file only for its checksum, in a folder of this run alone.
  string(RANDOM LENGTH 12 token)
  set(DEBUG_DIR "${dir}/.debug-${token}")
endif()
file(MAKE_DIRECTORY "${DEBUG_DIR}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${name}" "${DEBUG_DIR}/${name}.debug"
                WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OBJCOPY}" --strip-unneeded "--add-gnu-debuglink=${DEBUG_DIR}/${name}.debug" "${name}"
                WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
if(PART STREQUAL "strip")
  file(REMOVE_RECURSE "${DEBUG_DIR}")
else()
  file(CHMOD "${DEBUG_DIR}/${name}.debug" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
