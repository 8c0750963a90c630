#pragma once

// The program's version: CMake's project version, the one place it is
// written. Everything that reports or sends a version reads it here.

namespace qb {

extern const char kProgramVersion[];

}  // namespace qb
