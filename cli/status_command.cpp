#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec statusCommand() {
  CommandSpec spec;
  spec.name = "status";
  spec.help = "Show the VPN state.";
  spec.options = {{"watch", 'w', OptionSpec::Kind::flag, "Follow changes and live speed until Ctrl+C.", "",
                   false, false}};
  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
