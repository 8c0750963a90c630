/*
 * Turns an argument list into one command run and one exit code. `parseCommandLine` reads global
 * options, then the command name, then walks down the sub-commands while collecting options and
 * positional arguments; `takeOption` handles the options on both sides of the name.
 * `runCommandLine` refuses password arguments first, parses, and either prints usage or drives the
 * command's coroutine on its own event loop. Errors travel as exceptions up to its catch clauses,
 * which print them and choose the code. The parsed line points into the command table, so the
 * table must outlive the run.
 */
#include "cli/shell/command_line.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "cli/print/terminal_text.hpp"
#include "cli/shell/cli_failure.hpp"
#include "cli/shell/exit_codes.hpp"
#include "cli/shell/output.hpp"
#include "helper/client/helper_client.hpp"
#include "helper/client/ipc_error.hpp"

namespace qb::cli {

// Text already at or past `width` comes back whole: nothing is cut, but no space is added either.
std::string padRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

namespace {

// "help" must stay first, because `commandUsage` takes element 0 for each command's own option
// list. "socket" is marked hidden: it is parsed like the others but left out of the usage text.
const std::vector<OptionSpec>& globalOptions() {
  static const std::vector<OptionSpec> options = {
      {"help", 'h', OptionSpec::Kind::flag, "Print this usage information.", "", false, false},
      {"json", 0, OptionSpec::Kind::flag, "Machine-readable output (one JSON object).", "", false, false},
      {"socket", 0, OptionSpec::Kind::value, "Engine endpoint (default: the platform one).", "", false, true},
  };
  return options;
}

// Works in two passes, because the help column can only be placed once the widest left part is
// known.
std::string optionLines(const std::vector<OptionSpec>& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : options) {
    if (o.hidden) continue;
    // The four spaces stand in for a short form such as "-h, ", so the long names line up.
    std::string left = o.abbr ? std::string("-") + o.abbr + ", " : std::string("    ");
    left += o.kind == OptionSpec::Kind::negatable ? "--[no-]" + o.name : "--" + o.name;
    if (o.kind == OptionSpec::Kind::value && !o.valueHelp.empty()) left += "=<" + o.valueHelp + ">";
    std::string help = o.help;
    if (o.kind == OptionSpec::Kind::negatable && o.defaultOn) help += "\n(defaults to on)";
    rows.emplace_back(std::move(left), std::move(help));
  }
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& [left, help] : rows) {
    std::string indent(width + 4, ' ');
    std::string text = help;
    // Indents the continuation lines of a help text. The search resumes behind the blanks just
    // inserted: with an indent of 24 and a line break at 30, it goes on from 55.
    for (std::size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1 + indent.size()))
      text.insert(p + 1, indent);
    out += padRight(left, width + 4) + text + "\n";
  }
  return out;
}

const OptionSpec* findLong(const std::vector<OptionSpec>& options, const std::string& name) {
  for (const auto& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

// Options without a short form hold 0 in `abbr` and are skipped, so they cannot match by accident.
const OptionSpec* findAbbr(const std::vector<OptionSpec>& options, char abbr) {
  for (const auto& o : options)
    if (o.abbr && o.abbr == abbr) return &o;
  return nullptr;
}

// One option at args[i] against `own` (the command's) then the globals.
// Returns false when it is neither.
bool takeOption(const std::vector<std::string>& args, std::size_t& i, const std::vector<OptionSpec>& own,
                ParsedArgs& ownOut, ParsedArgs& globalOut, const std::string& usage) {
  // Stays bound to the option itself even when `store` moves `i` on to its value.
  const std::string& arg = args[i];
  auto store = [&](const OptionSpec& o, ParsedArgs& out, std::optional<std::string> inlineValue,
                   bool negated) {
    if (o.kind == OptionSpec::Kind::value) {
      if (inlineValue) {
        out.values[o.name] = *inlineValue;
        return;
      }
      if (i + 1 >= args.size()) throw UsageError("Missing argument for \"--" + o.name + "\".", usage);
      // Takes the next argument whatever it looks like: `--socket --json` sets the socket to
      // "--json". `i` is left on the value, so the caller's own increment steps past it. A
      // repeated option overwrites the earlier value.
      out.values[o.name] = args[++i];
      return;
    }
    if (inlineValue) throw UsageError("Flag option \"--" + o.name + "\" does not take a value.", usage);
    out.flags[o.name] = !negated;
  };
  if (arg.rfind("--", 0) == 0) {
    std::string body = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first "=" only: "--socket=a=b" gives the value "a=b", and "--socket=" gives an
    // empty value, which still counts as given.
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    // The command's own options come before the globals, so a command's option hides a global one
    // of the same name.
    for (auto [list, out] : {std::pair{&own, &ownOut}, std::pair{&globalOptions(), &globalOut}}) {
      if (const auto* o = findLong(*list, body)) {
        store(*o, *out, value, false);
        return true;
      }
      // Reached only when the whole name matched nothing in this list, so an option really named
      // "no-..." is found as itself. `--no-json` finds the global "json", which is not negatable,
      // and is refused.
      if (body.rfind("no-", 0) == 0) {
        const auto* o = findLong(*list, body.substr(3));
        if (o && o->kind == OptionSpec::Kind::negatable) {
          store(*o, *out, value, true);
          return true;
        }
        if (o) throw UsageError("Cannot negate option \"" + shownText(body.substr(3)) + "\".", usage);
      }
    }
    throw UsageError("Could not find an option named \"" + shownText(body) + "\".", usage);
  }
  if (arg.size() >= 2 && arg[0] == '-') {
    // Short forms cannot be bundled or carry an attached value: "-hx" is refused, with "-h" quoted
    // in the message.
    if (arg.size() != 2)
      throw UsageError("Could not find an option or flag \"" + shownText(arg.substr(0, 2)) + "\".", usage);
    for (auto [list, out] : {std::pair{&own, &ownOut}, std::pair{&globalOptions(), &globalOut}}) {
      if (const auto* o = findAbbr(*list, arg[1])) {
        store(*o, *out, std::nullopt, false);
        return true;
      }
    }
    throw UsageError("Could not find an option or flag \"" + shownText(arg) + "\".", usage);
  }
  // Plain words, the empty string and a lone "-" end up here and are left to the caller.
  return false;
}

// Looks at the raw arguments, because it is needed when parsing has failed and there is no parsed
// line to ask. Writing the bound as `i + 1` keeps an empty list from wrapping below zero.
bool isDiagSend(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "diag" && args[i + 1] == "send") return true;
  return false;
}

}  // namespace

std::string globalOptionLines() { return optionLines(globalOptions()); }

ParsedLine parseCommandLine(const std::vector<std::string>& args, const std::vector<CommandSpec>& table,
                            const std::function<std::string()>& runnerUsage) {
  ParsedLine line;
  std::size_t i = 0;
  static const std::vector<OptionSpec> none;
  // Global options before the command.
  for (; i < args.size(); ++i) {
    // Ends the global options; the next argument is then taken as the command name even if it
    // starts with a dash.
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (!takeOption(args, i, none, line.globals, line.globals, runnerUsage())) break;
  }
  if (line.globals.flag("help")) line.help = true;
  // No command was named: `command` stays null, and `runCommandLine` answers with the general
  // usage.
  if (i >= args.size()) return line;
  std::string name = args[i++];
  if (name == "help") {
    line.helpCommand = true;
    // `help <command> [<sub-command>]`
    const std::vector<CommandSpec>* list = &table;
    for (; i < args.size(); ++i) {
      const CommandSpec* found = nullptr;
      for (const auto& c : *list)
        if (c.name == args[i]) found = &c;
      if (!found)
        throw UsageError("Could not find a command named \"" + shownText(args[i]) + "\".",
                         line.command ? commandUsage(*line.command, line.fullName) : runnerUsage());
      // Each word goes one level down: `help diag send` finds "diag" in the table, then "send"
      // among its sub-commands, and ends with the full name "diag send".
      line.command = found;
      line.fullName = line.fullName.empty() ? found->name : line.fullName + " " + found->name;
      list = &found->subcommands;
    }
    return line;
  }
  for (const auto& c : table)
    if (c.name == name) line.command = &c;
  if (!line.command)
    throw UsageError("Could not find a command named \"" + shownText(name) + "\".", runnerUsage());
  line.fullName = name;
  bool rest = false;
  for (; i < args.size(); ++i) {
    // Rebuilt for each argument because `line.command` changes on the way down, so an error shows
    // the usage of the level reached so far.
    const std::string usage = commandUsage(*line.command, line.fullName);
    // Only the first "--" is dropped; a second one is an ordinary argument. Later words are no
    // longer read as options but can still name a sub-command.
    if (!rest && args[i] == "--") {
      rest = true;
      continue;
    }
    // Options are matched against the command reached so far, so a parent's option must stand
    // before the sub-command's name. Global options are accepted at every level.
    if (!rest && takeOption(args, i, line.command->options, line.args, line.globals, usage)) continue;
    if (!line.command->subcommands.empty()) {
      const CommandSpec* sub = nullptr;
      for (const auto& c : line.command->subcommands)
        if (c.name == args[i]) sub = &c;
      if (!sub) throw UsageError("Could not find a subcommand named \"" + shownText(args[i]) + "\".", usage);
      line.command = sub;
      line.fullName += " " + sub->name;
      continue;
    }
    // With a `maxPositional` of 1 the second argument is refused; with the default of 0, the
    // first.
    if (line.args.positional.size() >= line.command->maxPositional)
      throw UsageError(
          "Command \"" + line.fullName + "\" does not take the argument \"" + shownText(args[i]) + "\".",
          usage);
    line.args.positional.push_back(args[i]);
  }
  // Asked again because `--help` may follow the command. It has to come before the check below, so
  // that help for a command that only holds sub-commands is shown instead of "Missing subcommand".
  if (line.globals.flag("help")) line.help = true;
  if (!line.help && !line.command->run)
    throw UsageError("Missing subcommand for \"quillbarrow " + line.fullName + "\".",
                     commandUsage(*line.command, line.fullName));
  // Defaults of the negatable flags.
  for (const auto& o : line.command->options)
    if (o.kind == OptionSpec::Kind::negatable && !line.args.flags.contains(o.name))
      line.args.flags[o.name] = o.defaultOn;
  // Every negatable flag of the final command now has an entry. Without one, `ParsedArgs::flag`
  // would report false even for an option that defaults to on.
  return line;
}

std::string commandUsage(const CommandSpec& spec, const std::string& fullName) {
  std::string out = spec.help + "\n\n";
  out += spec.usageLine.empty()
             ? "Usage: quillbarrow " + fullName +
                   (spec.subcommands.empty() ? " [arguments]" : " <subcommand> [arguments]")
             : "Usage: " + spec.usageLine;
  out += "\n";
  // Help and the command's options go into one list so that `optionLines` aligns them in the same
  // columns.
  std::vector<OptionSpec> options = {globalOptions()[0]};
  options.insert(options.end(), spec.options.begin(), spec.options.end());
  out += optionLines(options);
  if (!spec.subcommands.empty()) {
    out += "\nAvailable subcommands:\n";
    for (const auto& c : spec.subcommands) out += "  " + padRight(c.name, 12) + c.help + "\n";
  }
  out += "\nRun \"quillbarrow help\" to see global options.";
  if (!spec.usageFooter.empty()) out += "\n" + spec.usageFooter;
  return out;
}

std::string CommandContext::usage() const { return commandUsage(spec, fullName); }

void rejectPasswordArguments(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string_view name = arg;
    // Only the part before "=" is compared: "--password=abc" is refused, while "--password-stdin"
    // is a different name and passes. The message leaves the argument out, so the password is not
    // printed back.
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name == "--password" || name == "--pass" || name == "--proxy-password" || name == "-p")
      throw CliFailure(kExitUsage,
                       "passwords are never accepted as arguments; use the prompt, --password-stdin or "
                       "QB_PASSWORD (QB_PROXY_PASSWORD for the proxy)",
                       "password_argument");
  }
}

int runCommandLine(const std::vector<std::string>& args, CliDeps& deps, const std::vector<CommandSpec>& table,
                   const std::function<std::string()>& runnerUsage) {
  // Read from the raw arguments, since a failure can come before the global options have been
  // parsed.
  const bool jsonFailure = std::find(args.begin(), args.end(), "--json") != args.end();
  Output failureOut(*deps.console, jsonFailure);
  try {
    rejectPasswordArguments(args);
    ParsedLine line = parseCommandLine(args, table, runnerUsage);
    if (line.help || line.helpCommand || !line.command) {
      deps.console->out(line.command ? commandUsage(*line.command, line.fullName) : runnerUsage());
      return kExitOk;
    }
    // Holds references to `deps` and the command's spec, and the coroutine holds a reference to
    // it. It is declared before `io` so that it is destroyed after it, outliving any coroutine
    // still suspended on the loop.
    CommandContext ctx{deps,
                       *line.command,
                       line.fullName,
                       line.args,
                       line.globals.flag("json"),
                       line.globals.value("socket")};
    boost::asio::io_context io(1);
    // Stays the result if the loop ends without the completion handler having run.
    int code = kExitFailed;
    std::exception_ptr failure;
    bool finished = false;
    boost::asio::co_spawn(io, line.command->run(ctx), [&](std::exception_ptr e, int result) {
      failure = e;
      code = result;
      finished = true;
      // The command is over: what is left on the loop ends with it.
      io.stop();
    });
    // A loop supplied by `deps` gets a predicate that turns true once the command has completed.
    if (deps.runLoop)
      deps.runLoop(io, [&] { return finished; });
    else
      io.run();
    // Rethrown here, outside the loop, so that a failure of the command reaches the same catch
    // clauses as one from parsing.
    if (failure) std::rethrow_exception(failure);
    return code;
  } catch (const UsageError& e) {
    // Printed as text even when `--json` was given.
    deps.console->err("quillbarrow: " + std::string(e.what()) + "\n\n" + e.usage());
    return isDiagSend(args) ? kExitDiagUsage : kExitUsage;
  } catch (const CliFailure& f) {
    failureOut.failure(f);
    return f.exitCode();
  } catch (const helper::IpcError& e) {
    CliFailure f(kExitFailed, "the engine said: " + shownText(e.message(), 200), "engine_error");
    failureOut.failure(f);
    return f.exitCode();
  } catch (const helper::IpcTimeoutError&) {
    CliFailure f(kExitEngine, "the engine did not answer", "engine_timeout");
    failureOut.failure(f);
    return f.exitCode();
  }
}

}  // namespace qb::cli
