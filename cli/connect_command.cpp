/*
 * Describes the `connect` command for the command line: name, help text, proxy and credential
 * options joined in one list, and the handler from pendingRun().
 */
#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec connectCommand() {
  CommandSpec spec;
  spec.name = "connect";
  spec.help =
      "Connect like the app's Connect button: account check, the app's server race, the Automatic reference "
      "profile (or a plan where the engine runs plans).";
  spec.options = proxyOptions();
  for (auto& o : credentialOptions()) spec.options.push_back(o);
  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
