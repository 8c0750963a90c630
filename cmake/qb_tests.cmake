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
  gtest_discover_tests(${name}
    ${_filter}
    PROPERTIES LABELS ${label} ${_cost}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${label}.")
endfunction()

# qb_fuzzer(SOURCE LIB): a libFuzzer harness named after its file. The fuzz
# preset builds with clang and -fsanitize=fuzzer-no-link on the libraries.
function(qb_fuzzer src lib)
  get_filename_component(_name "${src}" NAME_WE)
  add_executable(${_name} "${src}")
  target_link_libraries(${_name} PRIVATE ${lib})
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  set_property(GLOBAL APPEND PROPERTY QB_FUZZERS ${_name})
endfunction()
