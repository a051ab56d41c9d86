# Shared build rules: warnings as errors for our own code, sanitizer flags,
# and folder-driven libraries and tests so that adding a source file needs no
# CMake edit.

set(QM_PROGRAMS quillmarsh-desktop quillmarsh-desktop-account-service
    quillmarsh-keystead-custody-helper quillmarsh-keystead-broker-helper
    quillmarsh-linux-protected-p256-helper quillmarsh-key-guard quillmarsh-account-service-upgrade)

set(QM_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wimplicit-fallthrough)

# g++ 12 reports a false overlap inside std::string's own assignment once
# optimisation inlines it (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QM_WARNINGS -Wno-restrict)
endif()

# The dynamic-type check (vptr) is left out: the web engine's libraries release
# shared objects through our instrumented copies of the standard library's
# templates without type information the check can see, and every such
# release would be reported as a wrong dynamic type and stop the window.
if(QM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A build whose objects also serve the fuzz targets records coverage for the
# fuzzer's guidance in every object. The tests and their fakes are not what
# a fuzzer searches, and recording coverage costs about an eighth of their
# compile: they leave it out (QM_TEST_CODE_OPTIONS, on every test target and
# the tests' support).
set(QM_TEST_CODE_OPTIONS)
if(CMAKE_CXX_FLAGS MATCHES "fuzzer-no-link")
  set(QM_TEST_CODE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()

# A build that records source coverage lends its fuzz targets to the reach
# gate, which then replays the seeds through them instead of compiling the
# targets and their libraries a fourth time. Every other program of that
# build writes its counts nowhere unless LLVM_PROFILE_FILE names a file, so
# no test or program it starts leaves a profile in its working folder. The
# tests and their fakes are outside the gate's count and record none.
# The sources are named under one fixed root in every object, never by the
# folder of the checkout that compiled it: the compiler cache lends objects
# from one checkout to another, and a name of the other checkout's folder
# would leave this one's files uncounted (the gate reads the root as its own
# checkout). The map names the checkout's own folder, by which the batched
# builds' files name every source (a map of a relative name would miss
# those), so its output is the same in every checkout: the Makefile and CI
# tell the compiler cache to leave it out of what it hashes
# (CCACHE_IGNOREOPTIONS), and a checkout in another folder takes this one's
# objects.
if(QM_COVERAGE)
  add_compile_options(-fprofile-instr-generate=/dev/null -fcoverage-mapping
                      -fcoverage-prefix-map=${PROJECT_SOURCE_DIR}=/quillmarsh-src)
  if(QM_SHARED_LIBS)
    # Linked shared, each library that records coverage holds its own copy
    # of the recording runtime, which takes the file it writes from its own
    # code's option. A test program or a library of the tests' own holds no
    # such code (QM_TEST_CODE set on it): linked with the runtime, its copy
    # would write default.profraw into the working folder of every program
    # that loads it, and say so on standard error where it may not write.
    add_link_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QM_TEST_CODE>>>:-fprofile-instr-generate=/dev/null>")
  else()
    add_link_options(-fprofile-instr-generate=/dev/null)
  endif()
  list(APPEND QM_TEST_CODE_OPTIONS -fno-profile-instr-generate -fno-coverage-mapping)
endif()

# Applies the project's warnings to one of our own targets.
function(qm_target_defaults target)
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  # Peers hash a program's whole file and refuse one past their size bound,
  # and test programs stand in for the installed ones. The sanitizer builds
  # pass that bound with their debug sections and the relocations of the
  # checks' static data unless the one are written compressed (debuggers and
  # symbolizers read them as they are) and the other packed: unpacked, the
  # sanitized command runner that stands in for the desktop is 650 MB, and
  # the custody helper refuses to take its approvals. Programs are written
  # with zstd, which the debuggers, symbolizers and objcopy here read: it
  # takes the linker about half zlib's time, for every program linked, and
  # the result is smaller.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE "LINKER:--compress-debug-sections=zstd" "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()

# The project's own libraries are static, except in a build that links them
# shared (QM_SHARED_LIBS, the sanitizer build): static, each of its hundred
# test programs and fuzz targets held an instrumented copy of every library
# it used (24 of the folder's 27 GB; shared, the folder holds 3.7 GB).
# Shared, they are in lib/ once, and every program of that build finds them
# there by the absolute path the build writes into it (a program copied
# elsewhere, one run set-group-ID among them, still finds them: for such a
# program the loader ignores only LD_LIBRARY_PATH and a path relative to the
# program's own folder), as long as its uid can pass every folder above
# them. The few programs the tests run under another uid link them static
# (qm_static_program, below).
set(QM_LIBRARY_TYPE STATIC)
if(QM_SHARED_LIBS)
  set(QM_LIBRARY_TYPE SHARED)
endif()

# qm_add_library(NAME source...): one of the project's libraries, of the
# build's type (QM_LIBRARY_TYPE). Linked shared, it has a static twin,
# NAME-static, archived from the very same objects (nothing is compiled
# twice) and built only for a program that links it (qm_static_program).
function(qm_add_library name)
  add_library(${name} ${QM_LIBRARY_TYPE} ${ARGN})
  if(QM_LIBRARY_TYPE STREQUAL "SHARED")
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    add_library(${name}-static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}>)
    set_target_properties(${name}-static PROPERTIES LINKER_LANGUAGE CXX)
    set_property(GLOBAL APPEND PROPERTY QM_SHARED_LIBRARIES ${name})
  endif()
endfunction()

# qm_static_program(TARGET...): programs that link the project's libraries
# static in every build, the one that links them shared too. A test starts
# each of them under another uid than its own (the key guard as its own
# user, a person's desktop and the custody helper set-group-ID), and such a
# process cannot load a library from a build folder it cannot reach: a
# checkout lies anywhere, in a home of mode 0700 among others, and is never
# opened up for them. A set-group-ID program would load only from the
# absolute folder written into it in any case (the loader ignores
# LD_LIBRARY_PATH and a path relative to the program there), so a program
# the tests run so holds its libraries itself, as an installed one does.
function(qm_static_program)
  if(QM_LIBRARY_TYPE STREQUAL "SHARED")
    set_property(GLOBAL APPEND PROPERTY QM_STATIC_PROGRAMS ${ARGN})
  endif()
endfunction()

# The project's libraries each of `items` names, as their static twins
# (other items as they are); `private` wraps what a static twin only links
# for its users, as CMake does for a static library's private links.
function(qm_static_twins_of out items private)
  get_property(shared GLOBAL PROPERTY QM_SHARED_LIBRARIES)
  set(mapped)
  foreach(item IN LISTS items)
    if(item IN_LIST shared)
      set(item ${item}-static)
    endif()
    if(private AND NOT item MATCHES "^::@")
      set(item "$<LINK_ONLY:${item}>")
    endif()
    list(APPEND mapped "${item}")
  endforeach()
  set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

# Called once every target is defined (the top CMakeLists.txt): each static
# twin takes its shared library's usage requirements and links (what the
# library links privately, only for its users' link), and each
# qm_static_program links the twins of the libraries it names.
function(qm_finish_static_programs)
  get_property(shared GLOBAL PROPERTY QM_SHARED_LIBRARIES)
  foreach(name IN LISTS shared)
    get_target_property(public ${name} INTERFACE_LINK_LIBRARIES)
    get_target_property(all ${name} LINK_LIBRARIES)
    if(NOT public)
      set(public)
    endif()
    if(NOT all)
      set(all)
    endif()
    set(private ${all})
    if(public)
      list(REMOVE_ITEM private ${public})
    endif()
    qm_static_twins_of(public_twins "${public}" OFF)
    qm_static_twins_of(private_twins "${private}" ON)
    set_target_properties(${name}-static PROPERTIES INTERFACE_LINK_LIBRARIES "${public_twins};${private_twins}")
    foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                     INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS)
      get_target_property(value ${name} ${property})
      if(value)
        set_target_properties(${name}-static PROPERTIES ${property} "${value}")
      endif()
    endforeach()
  endforeach()
  # Each holds only the functions it reaches of them: its callers hash the
  # whole file at every start.
  get_property(programs GLOBAL PROPERTY QM_STATIC_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(links ${program} LINK_LIBRARIES)
    qm_static_twins_of(twins "${links}" OFF)
    set_target_properties(${program} PROPERTIES LINK_LIBRARIES "${twins}")
    target_link_options(${program} PRIVATE "LINKER:--gc-sections")
  endforeach()
endfunction()

# qm_link_test_framework(TARGET): GoogleTest for a library of the tests'
# own. The system's GoogleTest libraries are static and not built for a
# shared library, which therefore leaves their symbols to the program that
# loads it: the program links them (its headers are the system's own), so a
# test and the fixtures it loads share one copy of GoogleTest's state.
function(qm_link_test_framework target)
  if(QM_LIBRARY_TYPE STREQUAL "SHARED")
    target_link_libraries(${target} INTERFACE "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:GTest::gmock>")
  else()
    target_link_libraries(${target} PUBLIC GTest::gmock)
  endif()
endfunction()

# qm_library(NAME DIRS dir... [EXCLUDE regex] LINKS lib...)
# A library (shared where QM_SHARED_LIBS is set, else static) built from
# every .cpp under the given folders.
function(qm_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;LINKS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace { [[maybe_unused]] int qm_empty_library = 0; }\n")
    set(sources ${stub})
  endif()
  qm_add_library(${name} ${sources})
  qm_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# qm_tests(ROOT dir LINKS lib...)
# Every sub-folder of ROOT that holds .cpp files becomes one GoogleTest
# executable named after its path; .cpp files directly in ROOT make one too.
function(qm_tests)
  cmake_parse_arguments(ARG "" "ROOT;PREFIX" "LINKS" ${ARGN})
  if(NOT QM_TESTS OR NOT EXISTS ${ARG_ROOT})
    return()
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${ARG_ROOT}/*.cpp)
  set(dirs)
  foreach(f IN LISTS all)
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d IN LISTS dirs)
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
    string(REGEX REPLACE "[/.-]" "_" exe "${rel}")
    if(exe MATCHES "desktop_webview" AND NOT QM_REAL_WINDOW_TESTS)
      continue()
    endif()
    add_executable(${exe} ${srcs})
    qm_target_defaults(${exe})
    # Batched in every build (cmake/UnityBatches.cmake), one configured
    # without a preset too; GCC's warning about a batched file's local
    # types is silenced for them as for the batched builds.
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
    endif()
    target_compile_options(${exe} PRIVATE ${QM_TEST_CODE_OPTIONS})
    set_target_properties(${exe} PROPERTIES QM_TEST_CODE ON)
    target_link_libraries(${exe} PRIVATE ${ARG_LINKS} quillmarsh-test-paths GTest::gmock GTest::gtest_main)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Tests may start the real programs, so those are built first.
    add_dependencies(${exe} ${QM_PROGRAMS})
    # The real windows run one at a time (each holds a whole development
    # stack and its display), beside the other tests: a window run spends
    # most of its time waiting for the page and the programs, about a
    # third of one core, so running them alone left a 2-core machine idle
    # for most of their ten minutes. Their cost puts them first, so the
    # chain of them starts at once instead of trailing the run. Two at a
    # time, with test places of their own on top of one a core, overloaded
    # a 2-core machine: a window and a test of concurrent stores ran out
    # of their waits.
    # They carry the label real_window, so a run can leave them out (CI's
    # sanitizer run, after the README's run has shown them; the sanitizer
    # build does not make them). Every other program's tests carry its
    # name as their label, so a run can pick programs (CI's run of the
    # socket and helper tests in a private temporary folder).
    set(lock LABELS ${exe})
    if(exe MATCHES "desktop_webview")
      set(lock RESOURCE_LOCK real_window COST 1000 LABELS real_window)
    endif()
    # The contact-point and two-profile transfer runs start the protected
    # helper program and the custody helper for every step, many times over;
    # under the sanitizers on a busy machine that outlasts the usual bound.
    set(timeout)
    if(exe MATCHES "contact_points|device_transfer")
      set(timeout TIMEOUT 1500)
    elseif(exe MATCHES "desktop_webview")
      # A real-window run waits up to three minutes on one step of a slow
      # sanitized helper; the bound leaves room for the report of such a step.
      set(timeout TIMEOUT 600)
    endif()
    # Listing the tests starts the sanitized program; on a busy machine that
    # alone can pass the default five seconds. The properties go through the
    # discovery as one flat list, so the environment is a single entry and
    # comes last: a second entry would be taken as a property name and
    # swallow the lock and the bound before it. The tests find the programs
    # through QM_BIN_DIR (tests/support/build_paths.hpp).
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ${lock} ${timeout} ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()

# qm_install_program(TARGET PACKAGE-FOLDER)
# Installed stripped, with the debug information as a separate file: the
# optimised programs are nearly all debug sections, and every peer that
# checks a program hashes the file it runs. Plainly (`cmake --install`) the
# program goes to bin/ with its debug file beside it; for the Debian package
# (QM_PACKAGE) to PACKAGE-FOLDER, and its debug file, in the component
# "debug", to lib/debug/<prefix>/PACKAGE-FOLDER, where debuggers look for it.
function(qm_install_program name package_folder)
  if(QM_PACKAGE)
    set(program "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${package_folder}/${name}")
    set(debug_dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\${CMAKE_INSTALL_PREFIX}/${package_folder}")
    install(TARGETS ${name} RUNTIME DESTINATION ${package_folder} COMPONENT programs)
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DOBJCOPY=${CMAKE_OBJCOPY}\" -DPART=strip
                    \"-DPROGRAM=${program}\" -P \"${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake\" COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT programs)
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DOBJCOPY=${CMAKE_OBJCOPY}\" -DPART=debug
                    \"-DBUILT=$<TARGET_FILE:${name}>\" \"-DPROGRAM=${program}\" \"-DDEBUG_DIR=${debug_dir}\"
                    -P \"${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake\" COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT debug)
  else()
    install(TARGETS ${name} RUNTIME DESTINATION bin)
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DOBJCOPY=${CMAKE_OBJCOPY}\"
                    \"-DPROGRAM=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${name}\"
                    -P \"${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()

# qm_program(NAME DIR LINKS lib...): one of the five programs. Everything in
# DIR but main.cpp forms the library NAME-lib, so tests can reach the program's
# logic without starting it.
function(qm_program name)
  cmake_parse_arguments(ARG "" "DIR" "LINKS" ${ARGN})
  qm_library(${name}-lib DIRS ${ARG_DIR} EXCLUDE "/main\\.cpp$" LINKS ${ARG_LINKS})
  add_executable(${name} ${ARG_DIR}/main.cpp)
  qm_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${name}-lib)
  qm_install_program(${name} lib/quillmarsh)
endfunction()
