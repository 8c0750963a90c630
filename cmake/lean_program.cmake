# qb_lean_program(TARGET): the link of a command-line program that runs once
# per command, whose start is most of a command's time. Each library the
# loader maps and relocates costs page faults: Boost comes from the static
# libraries, only the libraries the program uses are named (--as-needed), and
# libstdc++ and libgcc are static too, except in sanitizer builds: there the
# sanitizer runtime must see the shared C++ runtime's allocations and throws,
# so those keep the plain link. QB_LEAN_STATIC_RUNTIME says which it is.
#
# ld.bfd links these programs, not mold: mold takes an archive member for a
# symbol wherever the archive stands on the line. A std::string member that a
# libstdc++.a or Boost member needs is also defined (as an inline template
# instance) in many of our objects, and mold took the first archive's, e.g.
# http_client.o, and with it HTTP, TLS and the engine. ld.bfd finds it in the
# library that needs it, later on the line, as the order says.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=bfd" QB_HAS_BFD)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(QB_LEAN_STATIC_RUNTIME OFF)
else()
  set(QB_LEAN_STATIC_RUNTIME ON)
endif()

function(qb_lean_program target)
  set_target_properties(${target} PROPERTIES QB_STATIC_BOOST ON)
  target_link_options(${target} PRIVATE "LINKER:--as-needed" "LINKER:--gc-sections")
  if(QB_LEAN_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(QB_HAS_BFD)
    target_link_options(${target} PRIVATE -fuse-ld=bfd)
  endif()
endfunction()
