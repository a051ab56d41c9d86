# cmake -DOBJCOPY=<objcopy> -DPROGRAM=<installed program> -P split_debug.cmake
#
# Leaves PROGRAM stripped, with its debug information in PROGRAM.debug beside
# it; the stripped file names the debug file (with its checksum) so debuggers
# and symbolizers find it. What an installation pins is the stripped file.
get_filename_component(dir "${PROGRAM}" DIRECTORY)
get_filename_component(name "${PROGRAM}" NAME)
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${name}" "${name}.debug"
                WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OBJCOPY}" --strip-unneeded "--add-gnu-debuglink=${name}.debug" "${name}"
                WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${dir}/${name}.debug" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
