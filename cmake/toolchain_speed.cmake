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

# Where each compiler has memory to spare (scripts/test turns this on when
# there are 3 GB or more per parallel job, as on CI's two cores), g++ collects
# its garbage less often: about a tenth less compile time for the largest
# batches, which then peak at about 2.2 GB instead of 1.4.
option(QB_GCC_ROOMY "Let each g++ use more memory for less garbage collection" OFF)
if(QB_GCC_ROOMY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()

# Thin static libraries: an archive names the build folder's object files
# instead of holding a second copy of them. The libraries are only linked
# inside this build folder (none is installed), and a sanitized build's
# archives were a large part of its folder. llvm-ar (which CMake takes for
# clang when it is installed) makes them too; the helper's link check reads
# the members' object paths only thin archives give.
if(CMAKE_AR MATCHES "(^|/)(llvm-)?ar(-[0-9]+)?$")
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endif()
