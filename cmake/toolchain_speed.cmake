# ccache and mold when present: warm rebuilds in seconds, links in a fraction of one.
find_program(QB_CCACHE ccache)
if(QB_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QB_CCACHE}")
endif()

find_program(QB_MOLD mold)
if(QB_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" QB_HAS_MOLD)
  if(QB_HAS_MOLD)
    add_link_options("-fuse-ld=mold")
  endif()
endif()
