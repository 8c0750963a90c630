/*
 * Makes real connection attempts to learn whether the toolkit would find a display server.
 * graphicalSessionReachable() takes plugin names from platformCandidates() and tries them in order
 * until one succeeds: X11 through xDisplayAnswers(), Wayland through a socket path and
 * unixSocketAnswers(). With the X client library built in, the X connection that answered is kept
 * in one file-wide pointer with no lock, so checks and releases must not overlap on different
 * threads.
 */
#include "app/startup/display_check.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(QB_APP_XCB)
#include <xcb/xcb.h>
#endif

namespace qb::app {

namespace {

// An empty variable counts as unset, so callers fall through to their defaults.
std::optional<std::string> envOf(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The value of "-name value", "--name value" or "-name=value" in `args`.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg(args[i]);
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    // "--platform=xcb" becomes "platform=xcb"; the '=' then sits right after the name, and "xcb"
    // is the value.
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    // The first match wins. A name that is the last argument has no value and gives none.
    if (arg == name && i + 1 < args.size()) return args[i + 1];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::string(arg.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> platformCandidates(const std::optional<std::string>& platformArg,
                                            const std::optional<std::string>& platformEnv,
                                            const std::optional<std::string>& sessionType) {
  std::string spec;
  if (platformArg && !platformArg->empty()) {
    spec = *platformArg;
  } else if (platformEnv && !platformEnv->empty()) {
    spec = *platformEnv;
  } else {
    spec = sessionType && *sessionType == "wayland" ? "wayland;xcb" : "xcb";
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "wayland;xcb" (11 characters) `start` goes 0, 8, 12, and 12 ends the loop. Empty parts, as
  // in "xcb;", add no name.
  while (start <= spec.size()) {
    std::size_t end = spec.find(';', start);
    if (end == std::string::npos) end = spec.size();
    std::string name = spec.substr(start, end - start);
    name = name.substr(0, name.find(':'));
    if (!name.empty()) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> waylandSocketPath(const std::optional<std::string>& waylandDisplay,
                                             const std::optional<std::string>& runtimeDir) {
  const std::string name = waylandDisplay && !waylandDisplay->empty() ? *waylandDisplay : "wayland-0";
  // front() needs a non-empty name, which the default above ensures.
  if (name.front() == '/') return name;
  if (!runtimeDir || runtimeDir->empty()) return std::nullopt;
  return *runtimeDir + "/" + name;
}

bool unixSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: one byte must stay for the ending zero, which the
  // zeroed `addr` supplies after the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

#if defined(QB_APP_XCB)
namespace {
// The last check's connection that answered, until released.
xcb_connection_t* g_heldCheck = nullptr;
}  // namespace
#endif

void releaseDisplayCheck() {
#if defined(QB_APP_XCB)
  if (g_heldCheck) xcb_disconnect(std::exchange(g_heldCheck, nullptr));
#endif
}

bool displayCheckHeld() {
#if defined(QB_APP_XCB)
  return g_heldCheck != nullptr;
#else
  return false;
#endif
}

bool xDisplayAnswers(const std::optional<std::string>& display) {
#if defined(QB_APP_XCB)
  const std::optional<std::string> name = display ? display : envOf("DISPLAY");
  if (!name) return false;
  xcb_connection_t* connection = xcb_connect(name->c_str(), nullptr);
  // xcb_connect() reports failure through the connection's error state, not a null pointer, and
  // even a failed connection has to be disconnected.
  const bool ok = connection && xcb_connection_has_error(connection) == 0;
  // The old connection closes only after the new attempt, so a server that held it is not left
  // without a client in between.
  releaseDisplayCheck();
  if (ok)
    g_heldCheck = connection;
  else if (connection)
    xcb_disconnect(connection);
  return ok;
#else
  // Without the X client library the toolkit's own check is the one.
  return display.has_value() || envOf("DISPLAY").has_value();
#endif
}

bool graphicalSessionReachable(const std::vector<std::string>& args) {
  const auto candidates =
      platformCandidates(optionValue(args, "platform"), envOf("QT_QPA_PLATFORM"), envOf("XDG_SESSION_TYPE"));
  for (const std::string& name : candidates) {
    if (name.starts_with("xcb")) {
      if (xDisplayAnswers(optionValue(args, "display"))) return true;
    } else if (name.starts_with("wayland")) {
      // A compositor may hand the app its connection as an open descriptor.
      if (envOf("WAYLAND_SOCKET")) return true;
      const auto path = waylandSocketPath(envOf("WAYLAND_DISPLAY"), envOf("XDG_RUNTIME_DIR"));
      if (path && unixSocketAnswers(*path)) return true;
    } else {
      return true;
    }
  }
  // Also the answer when the list has no names, as for a platform setting of ";".
  return false;
}

}  // namespace qb::app
