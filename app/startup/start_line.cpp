/*
 * Turns the words after the program's name into a start command, the line logged at start-up and
 * the usage text. parseStartArgs walks the words from left to right and returns at the first one
 * that decides the outcome, looking names up in two tables that differ in whether a value may
 * follow. The functions share no state, so the order in which they are called does not matter.
 */
#include "app/startup/start_line.hpp"

#include <algorithm>
#include <array>

#include "app/about/app_version.hpp"
#include "app/log/log_scrub.hpp"

namespace qb::app {

bool hasBackgroundArg(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

std::string appStartLine(const std::vector<std::string>& args) {
  std::string line = "app start " + appVersionText() + " args [";
  // No arguments give "args []"; the separator goes before each item but the first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ", ";
    line += scrubLogText(args[i]);
  }
  line += ']';
  return line;
}

namespace {

// The toolkit's options, taken by QApplication itself; a session manager
// restarts the app with "-session <id>". Each is written with one dash or
// two.
constexpr std::array<std::string_view, 16> kToolkitValueOptions{
    "platform",     "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon",  "qwindowtitle",       "session",       "display", "name",
    "style",        "stylesheet",         "geometry",      "title",   "icon",
    "qmljsdebugger"};
// These take no value, so "-sync=1" is not matched and ends as a bad option.
constexpr std::array<std::string_view, 6> kToolkitFlags{"reverse", "widgetcount", "testability",
                                                        "nograb",  "dograb",      "sync"};

bool oneOf(std::string_view name, auto const& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

StartArgs parseStartArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // An empty word and a lone "-" are too short to be options and pass like a plain word.
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--help" || arg == "-h") return {StartCommand::help, {}};
    if (arg == "--version") return {StartCommand::version, {}};
    if (arg == "--background") continue;
    std::string_view name(arg);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    const std::size_t eq = name.find('=');
    // "-style=fusion" is looked up as "style"; without "=", substr takes the whole name. A value
    // in the next word is skipped unread, so in "-title --help" the second word is the title.
    if (oneOf(name.substr(0, eq), kToolkitValueOptions)) {
      // "-platform xcb": the value is the next word.
      if (eq == std::string_view::npos) ++i;
      continue;
    }
    if (eq == std::string_view::npos && oneOf(name, kToolkitFlags)) continue;
    return {StartCommand::badOption, arg};
  }
  return {};
}

std::string appUsageText() {
  return "Usage: quillbarrow-app [options]\n"
         "The Quillbarrow VPN desktop app: the window, the tray icon and its menu.\n"
         "\n"
         "Options:\n"
         "  --background   start hidden behind the tray icon; the window shows when\n"
         "                 no tray comes up\n"
         "  -h, --help     print this help and exit\n"
         "  --version      print the version and exit\n"
         "\n"
         "The toolkit's own options (such as -platform) are taken as well.\n";
}

}  // namespace qb::app
