#pragma once

// The program's version and build number: CMake's project version and
// QB_PROGRAM_BUILD, the one place they are written. Everything that reports or sends a version reads it here.

namespace qb {

extern const char kProgramVersion[];
// The build number that goes with it: "102".
extern const char kProgramBuild[];

}  // namespace qb
