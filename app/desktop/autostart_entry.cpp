/*
 * Finds the user's autostart folder and writes or removes the app's entry in it. Enabling takes
 * the built-in desktop entry, adds the background flag to its main group, writes the result to a
 * temporary file beside the target and renames it into place. No state is cached: whether
 * autostart is on is read from the file system at each call, and failures come back as error
 * codes.
 */
#include "app/desktop/autostart_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/desktop/desktop_entry_text.hpp"

namespace qb::app {

namespace {

std::optional<std::filesystem::path> absoluteFrom(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::error_code lastError() { return {errno, std::generic_category()}; }

// Writes all of `text` to a new file `path` (mode 0644), synced.
std::error_code writeNew(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return lastError();
  std::error_code error;
  // A write may take only part of the text, so the loop goes on from what was accepted; an
  // interrupted call is repeated.
  for (std::size_t done = 0; done < text.size() && !error;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = lastError();
    else
      done += static_cast<std::size_t>(n);
  }
  // Synced before the caller's rename, so the final name does not come to stand for contents still
  // unwritten.
  if (!error && ::fsync(fd) != 0) error = lastError();
  if (::close(fd) != 0 && !error) error = lastError();
  return error;
}

}  // namespace

std::optional<std::filesystem::path> autostartDir(const EnvReader& env) {
  if (auto config = absoluteFrom(env("XDG_CONFIG_HOME"))) return *config / "autostart";
  if (auto home = absoluteFrom(env("HOME"))) return *home / ".config" / "autostart";
  return std::nullopt;
}

std::string autostartEntryText(std::string_view desktopEntry) {
  constexpr std::string_view kFlag = " --background";
  std::string out;
  out.reserve(desktopEntry.size() + kFlag.size());
  bool inMainGroup = false;
  while (!desktopEntry.empty()) {
    const auto end = desktopEntry.find('\n');
    std::string_view line = desktopEntry.substr(0, end);
    desktopEntry.remove_prefix(end == std::string_view::npos ? desktopEntry.size() : end + 1);
    // Each group header switches the flag, so an Exec line in an action group stays as it is.
    if (line.starts_with('[')) inMainGroup = line == "[Desktop Entry]";
    out += line;
    const bool hasFlag = line.size() >= kFlag.size() && line.substr(line.size() - kFlag.size()) == kFlag;
    if (inMainGroup && line.starts_with("Exec=") && !hasFlag) out += kFlag;
    out += '\n';
  }
  return out;
}

std::string_view shippedDesktopEntry() { return kShippedDesktopEntry; }

bool AutostartEntry::enabled() const {
  std::error_code error;
  // The link itself is examined, so a dangling symlink counts as enabled.
  return std::filesystem::symlink_status(_file, error).type() != std::filesystem::file_type::not_found &&
         !error;
}

std::error_code AutostartEntry::setEnabled(bool on) const {
  std::error_code error;
  if (!on) {
    std::filesystem::remove(_file, error);
    return error;
  }
  std::filesystem::create_directories(_dir, error);
  if (error) return error;
  const auto temporary = _dir / (std::string(".") + std::string(kAutostartFileName) + ".new");
  // A leftover from an interrupted run would make the exclusive create fail.
  std::filesystem::remove(temporary, error);
  if (error) return error;
  error = writeNew(temporary, autostartEntryText(shippedDesktopEntry()));
  if (!error) std::filesystem::rename(temporary, _file, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return error;
}

}  // namespace qb::app
