/*
 * Turns failures into SecureStoreError and prepares what a bus connection needs: its address, its
 * method calls and checked text. Failures here end in fail(), which joins the kind's text and the
 * cleaned detail; the exception is sessionBusAddress(), which returns an empty string and leaves
 * the error to its caller.
 */
#include "qb_secret/secret_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace qb::secret_detail {

namespace {

// What a peer wrote goes into an error text, which is logged: printable
// ASCII only, and not much of it.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 160)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::string textOfKind(Kind kind) {
  switch (kind) {
    case Kind::unavailable:
      return "Secret Service unavailable";
    case Kind::locked:
      return "Secret Service collection is locked";
    case Kind::refused:
      return "Secret Service refused access";
    case Kind::timedOut:
      return "Secret Service did not answer in time";
    case Kind::failed:
      break;
  }
  // Serves Kind::failed and any value the switch does not list.
  return "Secret Service failed";
}

[[noreturn]] void fail(Kind kind, std::string_view detail) {
  std::string what = textOfKind(kind);
  if (!detail.empty()) what += " (" + printable(detail) + ")";
  throw SecureStoreError(kind, what);
}

// For example, junk("no sender") throws "Secret Service failed (unexpected answer: no sender)".
[[noreturn]] void junk(std::string_view what) {
  fail(Kind::failed, "unexpected answer: " + std::string(what));
}

[[noreturn]] void failLocked() { fail(Kind::locked, "the unlock prompt was dismissed"); }

Kind kindOfError(std::string_view name) {
  static constexpr std::pair<std::string_view, Kind> kinds[] = {
      {"org.freedesktop.Secret.Error.IsLocked", Kind::locked},
      {"org.freedesktop.DBus.Error.ServiceUnknown", Kind::unavailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Kind::unavailable},
      {"org.freedesktop.DBus.Error.NoServer", Kind::unavailable},
      {"org.freedesktop.DBus.Error.FileNotFound", Kind::unavailable},
      {"org.freedesktop.DBus.Error.Disconnected", Kind::unavailable},
      {"org.freedesktop.DBus.Error.NotSupported", Kind::unavailable},
      {"org.freedesktop.DBus.Error.AccessDenied", Kind::refused},
      {"org.freedesktop.DBus.Error.AuthFailed", Kind::refused},
      {"org.freedesktop.DBus.Error.Timeout", Kind::timedOut},
      {"org.freedesktop.DBus.Error.TimedOut", Kind::timedOut},
      {"org.freedesktop.DBus.Error.NoReply", Kind::timedOut},
  };
  for (const auto& [known, kind] : kinds)
    if (name == known) return kind;
  // A prefix test for the whole Spawn family, such as Spawn.ServiceNotFound: the bus could not
  // start the service.
  if (name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return Kind::unavailable;
  return Kind::failed;
}

Message newCall(const char* destination, const std::string& path, const char* interface, const char* member) {
  Message call(dbus_message_new_method_call(destination, path.c_str(), interface, member));
  if (!call) fail(Kind::failed, "out of memory");
  return call;
}

void checkText(std::string_view text) {
  const std::string copy(text);
  DBusError error;
  dbus_error_init(&error);
  // libdbus reads up to the first NUL, so the sizes are compared first: "a\0b" has size 3 but
  // strlen 1, and the validator alone would see just "a".
  const bool valid = copy.size() == std::strlen(copy.c_str()) && dbus_validate_utf8(copy.c_str(), &error);
  dbus_error_free(&error);
  if (!valid) fail(Kind::failed, "a key that is not text");
}

// A set DBUS_SESSION_BUS_ADDRESS wins and is returned unchecked. Otherwise the socket named "bus"
// in XDG_RUNTIME_DIR is used, so /run/user/1000 gives unix:path=/run/user/1000/bus.
std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  // A missing path or one that is not a socket counts as no session bus.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  // Characters such as ',' and ';' separate parts of a D-Bus address, so a path holding them must
  // be escaped. The result belongs to libdbus's allocator and goes back through dbus_free.
  char* escaped = dbus_address_escape_value(socket.c_str());
  if (!escaped) return {};
  std::string out = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return out;
}

}  // namespace qb::secret_detail
