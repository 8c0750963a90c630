/*
 * Removes old credentials files that contain a password key, overwriting them with zeros before
 * the unlink. legacyCredentialPaths() builds the candidates from the environment, and
 * removeLegacyCredentials() passes each to removeOne(), whose Outcome picks the log line and
 * decides whether the path is returned.
 */
#include "app/startup/legacy_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "qb_core/util/unique_fd.hpp"

namespace qb::app {

namespace {

constexpr std::string_view kPasswordKey = "\"password\"";

// `refused` means the file was not changed; `failed` can also come after some or all of it was
// zeroed.
enum class Outcome { absent, kept, removed, refused, failed };

bool readAll(int fd, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here means the file became shorter than the size fstat() gave, so the read fails
    // rather than loop forever.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool zeroAll(int fd, std::size_t size) {
  const std::string zeros(4096, '\0');
  std::size_t done = 0;
  while (done < size) {
    // A file of 10000 bytes takes chunks of 4096, 4096 and 1808, if no write falls short.
    std::size_t chunk = std::min(zeros.size(), size - done);
    ssize_t n = ::pwrite(fd, zeros.data(), chunk, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // The zeros must reach the disk before the unlink, or the kernel could drop the unwritten pages
  // along with the file.
  return ::fsync(fd) == 0;
}

// Opened without following a link and without blocking on a FIFO; then
// checked on the open file, so what is read is what was checked.
Outcome removeOne(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // A symbolic link as the last part of the path fails the open with ELOOP and so counts as
  // refused.
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR ? Outcome::absent : Outcome::refused;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Outcome::failed;
  // With a second hard link, zeroing would also destroy the contents seen under the other name.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      st.st_size > kMaxLegacyFileBytes)
    return Outcome::refused;
  std::string bytes;
  if (!readAll(fd.get(), static_cast<std::size_t>(st.st_size), bytes)) return Outcome::failed;
  // A plain text search, not a JSON parse: the quoted key counts wherever it stands, and an empty
  // file is kept.
  if (bytes.find(kPasswordKey) == std::string::npos) return Outcome::kept;
  if (!zeroAll(fd.get(), bytes.size())) return Outcome::failed;
  // Delete only the file that was overwritten, not one put in its place.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return Outcome::failed;
  return ::unlink(path.c_str()) == 0 ? Outcome::removed : Outcome::failed;
}

}  // namespace

std::vector<std::string> legacyCredentialPaths(const std::function<const char*(const char*)>& getenvFn) {
  std::vector<std::string> bases;
  // Both bases are used when set. If they name the same folder, its paths come twice, and the
  // second pass finds a removed file absent.
  if (const char* config = getenvFn("XDG_CONFIG_HOME"); config && *config) bases.emplace_back(config);
  if (const char* home = getenvFn("HOME")) bases.push_back(std::string(home) + "/.config");
  std::vector<std::string> paths;
  for (const auto& base : bases) {
    paths.push_back(base + "/Quillbarrow VPN/quillbarrow.json");
    paths.push_back(base + "/quillbarrowvpn/quillbarrow.json");
  }
  return paths;
}

std::vector<std::string> removeLegacyCredentials(const std::vector<std::string>& candidates, AppLog& log) {
  std::vector<std::string> removed;
  for (const auto& path : candidates) {
    // Stays `failed` if removeOne() throws, so the exception is logged as a failure and the loop
    // goes on.
    Outcome outcome = Outcome::failed;
    try {
      outcome = removeOne(path);
    } catch (...) {
    }
    switch (outcome) {
      case Outcome::absent:
      case Outcome::kept:
        break;
      case Outcome::removed:
        removed.push_back(path);
        log.write("legacy credentials: removed an old credentials file");
        break;
      case Outcome::refused:
        log.write("legacy credentials: left alone a candidate that is not a small regular file of this user");
        break;
      case Outcome::failed:
        log.write("legacy credentials: could not remove an old credentials file");
        break;
    }
  }
  return removed;
}

}  // namespace qb::app
