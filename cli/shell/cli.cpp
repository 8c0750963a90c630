/*
 * Binds the full set of commands to the shared command-line runner. `runCli` passes its arguments,
 * the command table and `runnerUsage` on to `runCommandLine`, which does the parsing, running and
 * failure printing. The usage text is built from the same table, so a command added there can be
 * run and is listed too.
 */
#include "cli/shell/cli.hpp"

#include "cli/shell/command.hpp"
#include "cli/shell/command_line.hpp"

namespace qb::cli {

namespace {

constexpr const char* kDescription =
    "Quillbarrow VPN from the command line. Drives the same VPN engine as the app (the quillbarrow-helper "
    "service on Windows and Linux, the Quillbarrow VPN app on macOS).";

constexpr const char* kFooter =
    "Credentials: `quillbarrow login` stores them in the OS keyring (macOS\n"
    "Keychain, Secret Service via secret-tool, Windows Credential Manager).\n"
    "Passwords are never accepted as arguments: prompt, --password-stdin,\n"
    "QB_PASSWORD (QB_USER for the username), QB_PROXY_PASSWORD for the proxy.\n"
    "\n"
    "Exit codes: 0 ok, 1 failed, 2 usage, 3 not logged in / wrong credentials,\n"
    "5 a tunnel is already active, 6 proxy\n"
    "failed, 7 no server reachable, 8 helper/app not reachable, 9 timeout,\n"
    "10 keyring error, 130 interrupted (`diag send` has its own, see\n"
    "`quillbarrow diag send --help`). Details: docs/cli.md.";

const std::vector<CommandSpec>& commands() {
  // Built on first use and kept for the whole process: the parser hands out pointers into this
  // table, and a running command holds a reference to its entry.
  static const std::vector<CommandSpec> table = {
      loginCommand(),   logoutCommand(),  statusCommand(),  connectCommand(), disconnectCommand(),
      serversCommand(), accountCommand(), versionCommand(), diagCommand(),
  };
  return table;
}

}  // namespace

std::string runnerUsage() {
  std::string out =
      std::string(kDescription) + "\n\nUsage: quillbarrow <command> [arguments]\n\nGlobal options:\n";
  out += globalOptionLines();
  out += "\nAvailable commands:\n";
  // Names are padded to 12 columns, so "servers" is followed by five spaces; a name of 12 letters
  // or more would run into its help.
  for (const auto& c : commands()) out += "  " + padRight(c.name, 12) + c.help + "\n";
  out += "\nRun \"quillbarrow help <command>\" for more information about a command.\n\n";
  out += kFooter;
  return out;
}

int runCli(const std::vector<std::string>& args, CliDeps& deps) {
  return runCommandLine(args, deps, commands(), runnerUsage);
}

}  // namespace qb::cli
