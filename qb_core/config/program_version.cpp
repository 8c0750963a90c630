#include "qb_core/config/program_version.hpp"

namespace qb {

// Only this file gets the definition from the build, so a new version
// recompiles one file.
const char kProgramVersion[] = QB_PROJECT_VERSION;
const char kProgramBuild[] = QB_PROGRAM_BUILD;

}  // namespace qb
