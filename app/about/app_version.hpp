#pragma once

// The app's version text, as the start line, "--version" and the about
// rows show it. Plain C++.

#include <string>

namespace qb::app {

// "6.2.2 (102)": the version and build number of the build settings.
std::string appVersionText();

}  // namespace qb::app
