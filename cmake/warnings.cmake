add_library(qb_warnings INTERFACE)
target_compile_options(qb_warnings INTERFACE -Wall -Wextra)
if(QB_WERROR)
  target_compile_options(qb_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio's coroutine machinery trips this one with clang 14.
  target_compile_options(qb_warnings INTERFACE -Wno-unused-private-field)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Optimising g++ (12 here; later ones too, GCC PR middle-end/109224) pairs
  # the aligned_alloc inside Asio's coroutine-frame operator new with the
  # frame's own sized operator delete and calls them mismatched: a false
  # positive at the closing brace of every coroutine, in every target of the
  # project. Only this one warning, only for g++ and only where it optimises
  # (an unoptimised build never inlines the pair); clang keeps the check.
  target_compile_options(qb_warnings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete>)
endif()
