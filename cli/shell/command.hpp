#pragma once

// The dispatch table's entries and what a running command sees: its parsed
// arguments, the global options and the dependency record.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/shell/deps.hpp"
#include "cli/shell/output.hpp"

namespace qb::cli {

struct OptionSpec {
  enum class Kind { flag, value, negatable };
  std::string name;  // without the leading "--"
  char abbr = 0;     // a one-letter form ("-w"), or none
  Kind kind = Kind::flag;
  std::string help;
  std::string valueHelp;   // shown as --name=<valueHelp>
  bool defaultOn = false;  // negatable flags only
  bool hidden = false;
};

struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> positional;

  bool flag(const std::string& name) const {
    auto it = flags.find(name);
    return it != flags.end() && it->second;
  }
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

struct CommandContext;
using CommandRun = std::function<boost::asio::awaitable<int>(CommandContext&)>;

struct CommandSpec {
  std::string name;
  std::string help;
  std::string usageLine;    // empty: "quillbarrow <name> [arguments]"
  std::string usageFooter;  // after the usage text, when set
  std::vector<OptionSpec> options;
  std::size_t maxPositional = 0;
  std::vector<CommandSpec> subcommands;
  CommandRun run;  // none for a command that only holds sub-commands
};

struct CommandContext {
  CliDeps& deps;
  const CommandSpec& spec;
  std::string fullName;  // "diag send"
  ParsedArgs args;
  bool json = false;
  std::optional<std::string> socket;

  Output output() const { return Output(*deps.console, json); }
  // The command's usage text, for usage errors that a command raises itself.
  std::string usage() const;
};

// The usage text of a command (its help, usage line and options).
std::string commandUsage(const CommandSpec& spec, const std::string& fullName);

// The options every command that talks to the account service or a server
// takes, and those of the commands that need the account's password.
std::vector<OptionSpec> proxyOptions();
std::vector<OptionSpec> credentialOptions();

// The commands, one file each.
CommandSpec loginCommand();
CommandSpec logoutCommand();
CommandSpec statusCommand();
CommandSpec connectCommand();
CommandSpec disconnectCommand();
CommandSpec serversCommand();
CommandSpec accountCommand();
CommandSpec versionCommand();
CommandSpec diagCommand();

}  // namespace qb::cli
