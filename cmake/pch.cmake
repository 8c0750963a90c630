# Precompiled headers (cmake/pch/): Asio's coroutine templates and Boost.JSON
# cost a third to a half of each file's compile time when every file parses
# them anew; precompiled once per target, a sanitizer build of the tree takes
# markedly less CPU (what matters on a two-core CI machine). Off by default:
# in `dev` an edit then recompiles no more than before either way.
option(QB_PCH "Precompile the common library headers per target" OFF)

if(QB_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache caches files built with a precompiled header only when told that
  # the header's macros and time stamps may be taken as they are, and (GCC)
  # when the header is named in the preprocessed output.
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${QB_CCACHE}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# qb_pch(TARGET [TEST]): the target's files compile against the library
# headers (and GoogleTest's with TEST) precompiled.
function(qb_pch target)
  if(NOT QB_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN)
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/qb_test_pch.hpp")
  else()
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/qb_pch.hpp")
  endif()
endfunction()
