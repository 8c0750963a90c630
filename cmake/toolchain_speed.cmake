# ccache and mold when present: warm rebuilds in seconds, links in a fraction of one.
# Precompiled headers need ccache's sloppiness for them: otherwise the
# header's defines and its fresh build time make every compile that uses it a
# miss. Set here, through the launcher, so that every build of the project
# gets it without configuring ccache; a sloppiness set in the environment at
# configure time is kept.
find_program(QB_CCACHE ccache)
if(QB_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_qb_sloppiness "pch_defines,time_macros,include_file_mtime,include_file_ctime")
  if(NOT "$ENV{CCACHE_SLOPPINESS}" STREQUAL "")
    string(PREPEND _qb_sloppiness "$ENV{CCACHE_SLOPPINESS},")
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER env "CCACHE_SLOPPINESS=${_qb_sloppiness}" "${QB_CCACHE}")
endif()

find_program(QB_MOLD mold)
if(QB_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" QB_HAS_MOLD)
  if(QB_HAS_MOLD)
    add_link_options("-fuse-ld=mold")
  endif()
endif()
