#pragma once

// What start-up reads from and writes about its command line.

#include <string>
#include <string_view>
#include <vector>

namespace qb::app {

// True when "--background" is one of the arguments, as a whole argument.
bool hasBackgroundArg(const std::vector<std::string>& args);

// "app start <version> args [a, b]". Each argument is scrubbed first: a
// launcher may pass a URL or a name that the log must not keep.
std::string appStartLine(const std::vector<std::string>& args);

// What the command line asks for, read before the toolkit starts.
enum class StartCommand { run, help, version, badOption };

struct StartArgs {
  StartCommand command = StartCommand::run;
  // The first option nobody knows (badOption), as given.
  std::string badOption;
};

// Reads the arguments after the program's name. "--help", "-h" and
// "--version" end the start (the first of them counts); the toolkit's own
// options (such as "-platform xcb", "-session id", "-style=fusion") and any
// word that is not an option (a launcher's URL) pass; anything else that
// starts with "-" is a bad option. After "--" nothing is an option.
StartArgs parseStartArgs(const std::vector<std::string>& args);

// The usage text "--help" prints, ending in a newline.
std::string appUsageText();

// A television is never detected on Linux, so the television focus mode
// never applies.
inline constexpr bool kIsTelevision = false;

}  // namespace qb::app
