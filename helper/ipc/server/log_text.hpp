#pragma once

// Text a peer chose (a method name, a user name, a plan id) on its way into a
// log line: control characters are written as escapes, so the text can
// neither end the line nor start a forged one, nor drive a terminal.

#include <string>
#include <string_view>

namespace qb::helper {

// C0 controls become \n, \r, \t or \xNN; DEL \x7f; C1 controls and the
// Unicode line and paragraph separators \uNNNN. Everything else is kept.
std::string escapeForLog(std::string_view text);

}  // namespace qb::helper
