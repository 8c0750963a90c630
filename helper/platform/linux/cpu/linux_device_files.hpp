#pragma once

// Reading small kernel and device files: /proc, /sys and the power-profile
// sources. Every path may be moved under a root directory so tests can stand
// in a tree of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/device_files.hpp"

namespace qb::helper {

// The whole file as text, or none when it cannot be read or is not valid
// UTF-8. Reads to the end: /proc and /sys files report no size.
std::optional<std::string> readFileText(const std::string& path);

// Entry names of a directory ("." and ".." left out, links not followed, in
// listing order), or none when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& directory);

// DeviceFiles on the real file system. With a root, every path is taken
// under it ("/sys/class/thermal" becomes root + "/sys/class/thermal").
class LinuxDeviceFiles : public DeviceFiles {
 public:
  LinuxDeviceFiles() = default;
  explicit LinuxDeviceFiles(std::string root) : _root(std::move(root)) {}

  std::string read(const std::string& path) override;
  std::vector<std::string> list(const std::string& directory) override;

  // Where `path` is on the real file system.
  std::string resolve(const std::string& path) const { return _root + path; }

 private:
  std::string _root;
};

// Small readers over DeviceFiles that never throw.
// The file's text trimmed, or none on any failure.
std::optional<std::string> deviceText(DeviceFiles& files, const std::string& path);
// deviceText parsed as an integer, or none.
std::optional<std::int64_t> deviceNumber(DeviceFiles& files, const std::string& path);
// The directory's entry names, or an empty list on any failure.
std::vector<std::string> deviceNames(DeviceFiles& files, const std::string& directory);

// Text helpers for kernel files.
// `text` without leading and trailing white space.
std::string_view trimText(std::string_view text);
// The fields of `text` between runs of white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view text);
// A whole decimal integer with an optional sign, or none (also on overflow).
std::optional<std::int64_t> parseInteger(std::string_view text);
// Whether `text` is `prefix` followed by one or more decimal digits.
bool isPrefixedNumber(std::string_view text, std::string_view prefix);

}  // namespace qb::helper
