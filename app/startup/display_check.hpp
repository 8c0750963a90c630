#pragma once

// Whether the app can reach a graphical session, asked before the toolkit
// starts: without a display the toolkit's platform plugin aborts the
// process, so the app says so in its own words and ends first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::app {

inline constexpr std::string_view kNoDisplayLine =
    "quillbarrow-app needs a graphical session: no display found";

// The platform plugins the toolkit will try, in order: the "-platform"
// argument, else QT_QPA_PLATFORM, else X11 (with Wayland first in a Wayland
// session). A ";" list gives each of its names; a name's ":options" go.
std::vector<std::string> platformCandidates(const std::optional<std::string>& platformArg,
                                            const std::optional<std::string>& platformEnv,
                                            const std::optional<std::string>& sessionType);

// The Wayland compositor's socket: WAYLAND_DISPLAY (default "wayland-0"),
// under XDG_RUNTIME_DIR unless it is an absolute path; none when a relative
// name has no runtime folder.
std::optional<std::string> waylandSocketPath(const std::optional<std::string>& waylandDisplay,
                                             const std::optional<std::string>& runtimeDir);

// True when something accepts a connection on the Unix socket at `path`: a
// socket file left behind by a compositor that died does not count.
bool unixSocketAnswers(const std::string& path);

// True when the X server `display` (none: DISPLAY) takes a connection.
// The connection that answered stays open until releaseDisplayCheck() (or
// the next check): an X server whose only client leaves resets itself (Xvfb
// and a bare Xorg do), and the toolkit's connection made right after would
// wait for that reset, about 20 ms.
bool xDisplayAnswers(const std::optional<std::string>& display);
// Closes the connection of the last check that answered, if one is held;
// once the toolkit has its own connection.
void releaseDisplayCheck();
bool displayCheckHeld();

// True when one of the candidate plugins has its display: X11 and Wayland
// are tried; any other plugin (offscreen, minimal, a framebuffer) needs no
// session and counts as reachable. `args` are the arguments after the
// program's name ("-platform", "-display").
bool graphicalSessionReachable(const std::vector<std::string>& args);

}  // namespace qb::app
