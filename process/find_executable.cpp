/*
 * Turns a bare program name into a full path by trying the directories in order and checking each
 * candidate with stat; the first that passes wins. The free function builds a one-off
 * ProgramLookup for a single search.
 */
#include "process/find_executable.hpp"

#include <sys/stat.h>

namespace qb {

const std::vector<std::string>& ProgramLookup::systemDirectories() {
  static const std::vector<std::string> dirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return dirs;
}

std::optional<std::string> ProgramLookup::findExecutable(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  for (const auto& dir : _directories) {
    if (dir.empty()) continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate.append(name);
    struct stat st {};
    // stat follows symbolic links, so type and mode are those of the link's target, while the path
    // returned is the link's own.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findExecutable(std::string_view name,
                                          std::optional<std::vector<std::string>> searchPath) {
  if (searchPath) return ProgramLookup(std::move(*searchPath)).findExecutable(name);
  return ProgramLookup().findExecutable(name);
}

}  // namespace qb
