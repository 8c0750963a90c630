#pragma once

// The app's own entry in the user's XDG autostart folder, which a row of the
// settings page turns on and off: the desktop entry the package ships, with
// --background on its Exec line, so a login starts the app with its tray
// icon only. Only this file name is ever written or removed there; an entry
// of another name is left alone. The package itself installs no
// system-wide autostart entry.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::app {

inline constexpr std::string_view kAutostartFileName = "quillbarrow-app.desktop";

using EnvReader = std::function<const char*(const char*)>;

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else
// $HOME/.config/autostart; none when neither gives an absolute path.
std::optional<std::filesystem::path> autostartDir(const EnvReader& env = [](const char* name) {
  return std::getenv(name);
});

// The shipped desktop entry with " --background" after its Exec line's
// command (no second one when it is there already).
std::string autostartEntryText(std::string_view desktopEntry);
// The desktop entry the package ships, as built in.
std::string_view shippedDesktopEntry();

class AutostartEntry {
 public:
  explicit AutostartEntry(std::filesystem::path dir) : _dir(std::move(dir)) {}

  const std::filesystem::path& path() const noexcept { return _file; }
  // Our file is there (whatever wrote it).
  bool enabled() const;
  // On: writes the entry whole through a temporary file and a rename, so a
  // reader never sees half of it; the folder is made when missing. Off:
  // removes our file, nothing else. An error leaves the previous state.
  std::error_code setEnabled(bool on) const;

 private:
  std::filesystem::path _dir;
  std::filesystem::path _file = _dir / kAutostartFileName;
};

}  // namespace qb::app
