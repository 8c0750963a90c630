#pragma once

// What start-up reads from and writes about its command line.

#include <string>
#include <string_view>
#include <vector>

namespace qb::app {

// "6.2.2 (102)": the version and build number of the build settings.
std::string appVersionText();

// True when "--background" is one of the arguments, as a whole argument.
bool hasBackgroundArg(const std::vector<std::string>& args);

// "app start <version> args [a, b]". Each argument is scrubbed first: a
// launcher may pass a URL or a name that the log must not keep.
std::string appStartLine(const std::vector<std::string>& args);

// A television is never detected on Linux, so the television focus mode
// never applies.
inline constexpr bool kIsTelevision = false;

}  // namespace qb::app
