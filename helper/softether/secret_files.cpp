#include "helper/softether/secret_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "helper/util/root_file.hpp"
#include "helper/util/unique_fd.hpp"

namespace qb::helper {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void PosixSecretFiles::ensureDirectory() const {
  std::error_code ec;
  std::filesystem::create_directories(_directory, ec);
  if (ec) throw std::system_error(ec, "create " + _directory);
  struct stat st {};
  if (::lstat(_directory.c_str(), &st) != 0) throwErrno("stat " + _directory);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error(_directory + " is not a directory of this user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(_directory.c_str(), 0700) != 0)
    throwErrno("chmod 700 " + _directory);
}

std::string PosixSecretFiles::write(std::string_view name, std::string_view text) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    throw std::invalid_argument("not a private file name: " + std::string(name));
  ensureDirectory();
  std::string path = _directory + "/" + std::string(name);
  // A file of the same name from an earlier step is replaced, not reused: its
  // mode or a link there must not decide who can read the new text.
  writeNewFile(path, text, 0600);
  return path;
}

void PosixSecretFiles::remove(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // Blank the bytes first, so the secret does not linger in freed blocks
    // of a file that someone still holds open. Failures here are ignored.
    int raw = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw >= 0) {
      UniqueFd fd(raw);
      struct stat now {};
      if (::fstat(fd.get(), &now) == 0 && now.st_size > 0) {
        std::string blanks(static_cast<std::size_t>(now.st_size), ' ');
        try {
          writeAll(fd.get(), blanks, path);
          ::fsync(fd.get());
        } catch (const std::exception&) {
        }
      }
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("delete " + path);
}

}  // namespace qb::helper
