add_library(qb_warnings INTERFACE)
target_compile_options(qb_warnings INTERFACE -Wall -Wextra)
if(QB_WERROR)
  target_compile_options(qb_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio's coroutine machinery trips this one with clang 14.
  target_compile_options(qb_warnings INTERFACE -Wno-unused-private-field)
endif()
