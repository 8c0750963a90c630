# Precompiled headers: the heavy, stable headers every target includes (the
# standard library, Boost.Asio's coroutine pieces, Boost.JSON, and GoogleTest
# for the test executables) are parsed once instead of once per source file.
# There are two: one for the libraries and one for the test executables. The
# first target of each kind builds it and the others reuse it (their flags are
# the same; GCC's -Winvalid-pch, an error under QB_WERROR, says when they stop
# being so). QB_PCH=OFF turns them off, to check that every file still
# includes what it uses.
option(QB_PCH "Precompile the heavy, stable headers" ON)

set(QB_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <set> <stdexcept> <string>
  <string_view> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/use_awaitable.hpp>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/parse.hpp> <boost/json/serialize.hpp>
  <boost/json/value.hpp>)
set(QB_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

if(QB_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without it clang stamps the PCH with its build time and ccache cannot
  # cache the files that use it.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# qb_precompile(TARGET lib|test)
function(qb_precompile target kind)
  if(NOT QB_PCH)
    return()
  endif()
  get_property(_owner GLOBAL PROPERTY QB_PCH_OWNER_${kind})
  if(_owner)
    target_precompile_headers(${target} REUSE_FROM ${_owner})
    return()
  endif()
  set(_headers ${QB_PCH_HEADERS})
  if(kind STREQUAL "test")
    list(APPEND _headers ${QB_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
  set_property(GLOBAL PROPERTY QB_PCH_OWNER_${kind} ${target})
endfunction()
