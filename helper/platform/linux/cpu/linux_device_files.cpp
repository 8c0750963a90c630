/*
 * Reads small system files and directories and supplies the text helpers that the parsers share.
 * Failure is shown in two ways: the free functions return none, while LinuxDeviceFiles throws, and
 * the device functions catch that again so their callers see none or an empty list. The views
 * returned by trimText and splitFields point into the text passed in, which must outlive them.
 */
#include "helper/platform/linux/cpu/linux_device_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "process/system_command_runner.hpp"

namespace qb::helper {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> readFileText(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs the helper starts, and O_NOCTTY keeps a
  // terminal device from becoming its controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // Reads until the end instead of asking for the size first, since files in /proc commonly report
  // a size of 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data came; the read is simply repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Text that is not valid UTF-8 to its end is refused as a whole, not cut short.
  if (validUtf8Prefix(text).size() != text.size()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> listNames(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be cleared before each call, or an old value would look like a failure.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      failed = errno != 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // A partial list is thrown away, as its missing names would look like entries that don't exist.
  if (failed) return std::nullopt;
  return names;
}

std::string LinuxDeviceFiles::read(const std::string& path) {
  auto text = readFileText(resolve(path));
  if (!text) throw std::runtime_error("cannot read " + path);
  return std::move(*text);
}

std::vector<std::string> LinuxDeviceFiles::list(const std::string& directory) {
  auto names = listNames(resolve(directory));
  if (!names) throw std::runtime_error("cannot list " + directory);
  return std::move(*names);
}

std::optional<std::string> deviceText(DeviceFiles& files, const std::string& path) {
  try {
    // The copy is needed: the view points into the temporary that read returns, which is gone
    // after this statement.
    return std::string(trimText(files.read(path)));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> deviceNumber(DeviceFiles& files, const std::string& path) {
  auto text = deviceText(files, path);
  if (!text) return std::nullopt;
  return parseInteger(*text);
}

std::vector<std::string> deviceNames(DeviceFiles& files, const std::string& directory) {
  try {
    return files.list(directory);
  } catch (...) {
    // An unreadable directory looks the same as an empty one, so a scan carries on with what else
    // it finds.
    return {};
  }
}

std::string_view trimText(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Unsigned, because the magnitude of INT64_MIN is one more than INT64_MAX.
  // "-9223372036854775808" is accepted, the same digits without the sign are not.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The digits were checked above, so what fails here is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // INT64_MIN is returned by name, since its magnitude has no positive int64_t to negate.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool isPrefixedNumber(std::string_view text, std::string_view prefix) {
  // At least one digit must follow: "cpu12" passes for the prefix "cpu", while "cpu" fails here
  // and "cpufreq" fails in the loop.
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace qb::helper
