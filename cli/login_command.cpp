/*
 * Describes `login` to the command layer: at most one positional username, a password flag and the
 * proxy options. Its run comes from pendingRun and throws without reading a password.
 */
#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec loginCommand() {
  CommandSpec spec;
  spec.name = "login";
  spec.help = "Check the account and store the credentials in the OS keyring.";
  spec.usageLine = "quillbarrow login [username] [--password-stdin]";
  spec.maxPositional = 1;
  spec.options = {{"password-stdin", 0, OptionSpec::Kind::flag,
                   "Read the password from the first line of standard input.", "", false, false}};
  for (auto& o : proxyOptions()) spec.options.push_back(o);
  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
