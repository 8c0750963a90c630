/*
 * Describes the `account` command for the shell: proxy options first, credential options after
 * them, and the pending run handler.
 */
#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec accountCommand() {
  CommandSpec spec;
  spec.name = "account";
  spec.help = "Show the account status, expiry and open sessions.";
  spec.options = proxyOptions();
  for (auto& o : credentialOptions()) spec.options.push_back(o);
  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
