#include "app/about/app_version.hpp"

#include "qb_core/config/program_version.hpp"

namespace qb::app {

std::string appVersionText() { return std::string(kProgramVersion) + " (" + kProgramBuild + ")"; }

}  // namespace qb::app
