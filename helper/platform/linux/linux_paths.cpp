/*
 * Puts the private directory under the run directory; fields not set here keep their defaults.
 */
#include "helper/platform/linux/linux_paths.hpp"

namespace qb::helper {

LinuxPaths LinuxPaths::forDirectories(const std::string& runDir, const std::string& stateDir) {
  LinuxPaths paths;
  paths.privateDir = runDir + "/private";
  paths.stateDir = stateDir;
  return paths;
}

}  // namespace qb::helper
