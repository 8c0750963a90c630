# Unit suites run as this many CTest shards each (GoogleTest's own sharding)
# instead of one CTest test per case. A sanitizer build pays about 1.5 s of
# start-up and leak check per process: one process per case cost ten minutes of
# a two-core CI run, eight shards cost seconds. 0 keeps one test per case.
set(QB_TEST_SHARDS 0 CACHE STRING "CTest shards per unit test executable (0: one CTest test per case)")

# Files compiled in batches of eight (CMake's unity build), for the test
# executables, the helper library, the core library and the desktop app's
# libraries: gtest, gmock, Asio and
# the coroutine templates are parsed and generated once per batch instead of
# once per file, which makes a sanitizer build about three times faster file
# for file (half of a two-core CI run was the build). Off in `dev` and
# `release`, where one edited file should recompile alone and each library
# file stays its own archive member.
# A program links whole archive members, so a library that lean programs use
# in part is batched by what they take. The core goes in batches of one folder
# (qb_unity_by_folder), and the files qbctl links (cmake/qbctl_core_sources.cmake)
# in batches of their own: a batch of all of a folder would bring qbctl the
# folder's TLS and pcre2 users (it uses a few files of many folders). The
# helper's socket client is not batched (helper/CMakeLists.txt): its clients
# would take its engine, with TLS and HTTP, by a batch they share.
# In a batch, file-local names share one scope: two files with the same local
# helper name fail to compile together, so give such helpers names of their
# own (or move shared ones to a header). The core's files are kept so that
# each folder compiles as one (batch boundaries move as files come and go).
option(QB_UNITY "Compile test executables, the helper, the core and the app libraries in batches" OFF)
set(QB_UNITY_BATCH 8 CACHE STRING "Files per batch when QB_UNITY is on")

function(qb_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QB_UNITY} UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH})
  if(QB_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes a batched file for a header and warns about its file-local
    # types in coroutine frames; in a batch that is no fault.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The core, the CLI's commands and the shared test helpers, batched by folder:
# a batch holds neighbours of one subsystem, so a program or test that takes
# one file of it takes related code, not the whole library. Eight files a
# batch, in name order within each folder.
#
# APART files (paths below root) are batched by folder among themselves only:
# a program that links just those files takes no other file with them.
# ASIDE files likewise, in batches of their own: their folders' other files
# are taken without them.
function(qb_unity_by_folder target root)
  if(NOT QB_UNITY)
    return()
  endif()
  cmake_parse_arguments(_arg "" "" "APART;ASIDE" ${ARGN})
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src IN LISTS _srcs)
    file(RELATIVE_PATH _rel "${root}" "${_src}")
    get_filename_component(_dir "${_rel}" DIRECTORY)
    set(_side f)
    if(_rel IN_LIST _arg_APART)
      set(_side apart)
    elseif(_rel IN_LIST _arg_ASIDE)
      set(_side aside)
    endif()
    string(MAKE_C_IDENTIFIER "${_side}_${_dir}" _key)
    if(NOT DEFINED _count_${_key})
      set(_count_${_key} 0)
    endif()
    math(EXPR _batch "${_count_${_key}} / ${QB_UNITY_BATCH}")
    math(EXPR _count_${_key} "${_count_${_key}} + 1")
    set_property(SOURCE "${_src}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${_key}_${_batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# qb_test_code(TARGET): what every test executable's own files get, the
# suites' below and the app's Qt tests (app/CMakeLists.txt) alike: batches
# when QB_UNITY is on, and in a sanitizer build the cheaper checks.
function(qb_test_code target)
  qb_unity(${target})
  qb_pch(${target} TEST)
  # In a sanitizer build the test files keep AddressSanitizer and the cheap
  # undefined-behaviour checks (overflow, shifts, bounds, enums, returns, the
  # dynamic type); four pointer checks stay on the libraries under test. On
  # test code they add little (a null dereference faults anyway, an object's
  # size is AddressSanitizer's own check) and cost over a third of a test
  # batch's compile time (the largest batch, side by side: 84 s with them, 53 s
  # without).
  # The dynamic-type check (vptr) stays: its verdicts are cached across the
  # process, and without the tests' own checks filling that cache a library's
  # check can run where memory cannot be probed (a test that uses up its file
  # descriptors) and report a sound object as invalid.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment,object-size,pointer-overflow)
  endif()
endfunction()

# qb_test_suite(NAME LABEL DIR [TEST_FILTER expr] [COST n] LIBS...)
# One GoogleTest executable per library and tier; every *_test.cpp under the
# folder belongs to it, so adding a test file needs no CMake edit.
# TEST_FILTER (a GoogleTest filter) leaves tests out of CTest that only an
# outer test of the same executable runs. COST makes CTest start the suite's
# tests before those of lower cost when it has no timings of its own yet (a
# fresh build directory, as in CI).
function(qb_test_suite name label dir)
  cmake_parse_arguments(_arg "" "TEST_FILTER;COST" "" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  qb_test_code(${name})
  target_link_libraries(${name} PRIVATE ${_arg_UNPARSED_ARGUMENTS} qb_test_support GTest::gmock GTest::gtest_main
                                        qb_warnings)
  # Fixtures and scripts of the checkout. Not __FILE__: with ccache's base
  # directory set it is relative to the build folder, not to where tests run.
  target_compile_definitions(${name} PRIVATE QB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(_filter)
  if(_arg_TEST_FILTER)
    set(_filter TEST_FILTER "${_arg_TEST_FILTER}")
  endif()
  set(_cost)
  if(_arg_COST)
    set(_cost COST ${_arg_COST})
  endif()
  if(QB_TEST_SHARDS GREATER 0 AND label STREQUAL "unit")
    math(EXPR _last "${QB_TEST_SHARDS} - 1")
    set(_gtest_filter)
    if(_arg_TEST_FILTER)
      set(_gtest_filter "--gtest_filter=${_arg_TEST_FILTER}")
    endif()
    foreach(_i RANGE ${_last})
      set(_test "${label}.${name}.shard${_i}")
      add_test(NAME ${_test} COMMAND ${name} --gtest_brief=1 ${_gtest_filter})
      set_tests_properties(${_test} PROPERTIES
        LABELS ${label}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${QB_TEST_SHARDS};GTEST_SHARD_INDEX=${_i}")
      if(_arg_COST)
        set_tests_properties(${_test} PROPERTIES COST ${_arg_COST})
      endif()
    endforeach()
    return()
  endif()
  gtest_discover_tests(${name}
    ${_filter}
    PROPERTIES LABELS ${label} ${_cost}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${label}.")
endfunction()

# qb_fuzzer(SOURCE): a libFuzzer harness named after its file, linked with
# qb_fuzz_lib (cmake/fuzz_sources.cmake), both compiled for the fuzzer's
# coverage. Clang only: the fuzz presets and the sanitized test build.
function(qb_fuzzer src)
  get_filename_component(_name "${src}" NAME_WE)
  add_executable(${_name} "${src}")
  target_link_libraries(${_name} PRIVATE qb_fuzz_lib)
  target_compile_options(${_name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  set_property(GLOBAL APPEND PROPERTY QB_FUZZERS ${_name})
endfunction()

# QB_TEST_SHARED: the programs that are not shipped (test executables, lab
# tools, stand-ins) link the project's libraries as one shared library,
# qb_tested, built from the same objects, instead of each taking its own
# static copy. In a sanitized build every program that links the app carries
# about 350 MB (the sanitizers' data and debug lines for all of it): fifty of
# them filled 20 GB, more than a small CI machine has free. The shipped
# programs keep their static link, so the package and the install are what a
# release build makes.
option(QB_TEST_SHARED "Link the programs that are not shipped against one shared library of the project's code" OFF)

function(_qb_all_targets dir out)
  get_property(_here DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subs)
    _qb_all_targets("${_sub}" _below)
    list(APPEND _here ${_below})
  endforeach()
  set(${out} ${_here} PARENT_SCOPE)
endfunction()

# Replaces each of the listed libraries in a link list by qb_tested, plain or
# inside $<LINK_ONLY:...>, keeping one qb_tested.
function(_qb_swap_links list_var)
  set(_out)
  set(_have OFF)
  foreach(_item IN LISTS ${list_var})
    set(_name "${_item}")
    if(_name MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(_name "${CMAKE_MATCH_1}")
    endif()
    if(_name IN_LIST _qb_tested_libs)
      if(NOT _have)
        list(APPEND _out qb_tested)
        set(_have ON)
      endif()
    else()
      list(APPEND _out "${_item}")
    endif()
  endforeach()
  set(${list_var} ${_out} PARENT_SCOPE)
endfunction()

# Called once every target exists (the top-level CMakeLists.txt, last).
function(qb_share_tested_code)
  if(NOT QB_TEST_SHARED)
    return()
  endif()
  _qb_all_targets("${PROJECT_SOURCE_DIR}" _targets)
  get_target_property(_shipped qb_shipped MANUALLY_ADDED_DEPENDENCIES)
  # Static libraries that link GoogleTest, or test support that does, are
  # test support: they stay static in each test program, one copy of
  # GoogleTest's state with the test's own.
  set(_static)
  set(_programs)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY" AND NOT _t STREQUAL "qb_fuzz_lib")
      list(APPEND _static ${_t})
    elseif(_type STREQUAL "EXECUTABLE" AND NOT _t IN_LIST _shipped)
      list(APPEND _programs ${_t})
    endif()
  endforeach()
  set(_support)
  set(_grew ON)
  while(_grew)
    set(_grew OFF)
    foreach(_t IN LISTS _static)
      get_target_property(_links ${_t} LINK_LIBRARIES)
      set(_uses_test OFF)
      foreach(_dep IN LISTS _links)
        if(_dep MATCHES "^GTest::" OR _dep IN_LIST _support)
          set(_uses_test ON)
        endif()
      endforeach()
      if(_uses_test AND NOT _t IN_LIST _support)
        list(APPEND _support ${_t})
        set(_grew ON)
      endif()
    endforeach()
  endwhile()
  set(_qb_tested_libs ${_static})
  list(REMOVE_ITEM _qb_tested_libs ${_support})

  add_library(qb_tested SHARED)
  # Packed relative relocations: the sanitizers' data holds about ten million
  # pointers, a 24-byte record each (240 MB) otherwise. ld.bfd links it:
  # mold 1.10 packs them but leaves out the glibc version the loader then
  # requires, and the library does not load.
  target_link_options(qb_tested PRIVATE "LINKER:-z,pack-relative-relocs")
  if(QB_HAS_BFD)
    target_link_options(qb_tested PRIVATE -fuse-ld=bfd)
  endif()
  foreach(_lib IN LISTS _qb_tested_libs)
    set_target_properties(${_lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_sources(qb_tested PRIVATE $<TARGET_OBJECTS:${_lib}>)
    get_target_property(_links ${_lib} LINK_LIBRARIES)
    foreach(_dep IN LISTS _links)
      if(NOT _dep IN_LIST _qb_tested_libs AND NOT _dep STREQUAL "qb_warnings")
        target_link_libraries(qb_tested PUBLIC ${_dep})
      endif()
    endforeach()
    # What including the library's headers needs, as linking it gave.
    foreach(_prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET qb_tested APPEND PROPERTY INTERFACE_${_prop} $<TARGET_PROPERTY:${_lib},INTERFACE_${_prop}>)
    endforeach()
  endforeach()

  foreach(_t IN LISTS _support)
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_links ${_t} ${_prop})
      if(_links)
        _qb_swap_links(_links)
        set_target_properties(${_t} PROPERTIES ${_prop} "${_links}")
      endif()
    endforeach()
  endforeach()
  foreach(_t IN LISTS _programs)
    get_target_property(_links ${_t} LINK_LIBRARIES)
    if(_links)
      _qb_swap_links(_links)
      set_target_properties(${_t} PROPERTIES LINK_LIBRARIES "${_links}")
    endif()
  endforeach()
endfunction()
