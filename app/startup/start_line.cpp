#include "app/startup/start_line.hpp"

#include <algorithm>

#include "app/support/log_scrub.hpp"
#include "qb_core/config/program_version.hpp"

namespace qb::app {

std::string appVersionText() { return std::string(kProgramVersion) + " (" + kProgramBuild + ")"; }

bool hasBackgroundArg(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

std::string appStartLine(const std::vector<std::string>& args) {
  std::string line = "app start " + appVersionText() + " args [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ", ";
    line += scrubLogText(args[i]);
  }
  line += ']';
  return line;
}

}  // namespace qb::app
