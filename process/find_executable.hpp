#pragma once

// Program lookup for a root service: only fixed system directories, never the
// caller's PATH, and only files that nobody but their owner can replace.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class ProgramLookup {
 public:
  // /usr/sbin, /usr/bin, /sbin, /bin
  static const std::vector<std::string>& systemDirectories();

  ProgramLookup() : ProgramLookup(systemDirectories()) {}
  explicit ProgramLookup(std::vector<std::string> directories) : _directories(std::move(directories)) {}

  // The full path of the first regular, executable file called `name` that is
  // not writable by group or others; none when there is none. A name holding
  // "/" (or "." / "..") is never looked up.
  std::optional<std::string> findExecutable(std::string_view name) const;

 private:
  std::vector<std::string> _directories;
};

// ProgramLookup over `searchPath` when given, else over the system directories.
std::optional<std::string> findExecutable(std::string_view name,
                                          std::optional<std::vector<std::string>> searchPath = std::nullopt);

}  // namespace qb
