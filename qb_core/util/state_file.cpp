#include "qb_core/util/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "qb_core/util/secure_random.hpp"
#include "qb_core/util/unique_fd.hpp"

namespace qb {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// A sibling name of its own for one write: two writers of one file never
// remove or rename each other's temporary file.
std::string temporaryNameOf(const std::string& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t random[6];
  secureRandom().fill(random);
  std::string name = path + ".tmp.";
  for (const std::uint8_t b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void writeNewFile(const std::string& path, std::string_view content, mode_t mode, const DiskCalls& calls) {
  // unlink never follows a link: a planted link is removed, not its target;
  // one planted again before the open makes the exclusive create fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno(errno, "cannot remove", path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno(errno, "cannot create", path);
  auto fail = [&](const std::string& what) {
    const int saved = errno;
    fd.reset();
    ::unlink(path.c_str());
    throwErrno(saved, what, path);
  };
  // The mode is set on the descriptor, whatever the umask, before any text.
  if (calls.setMode(fd.get(), mode) != 0) fail("cannot set the mode of");
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (calls.flush(fd.get()) != 0) fail("cannot flush");
  if (::close(fd.release()) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    throwErrno(saved, "cannot close", path);
  }
}

void syncDirectory(const std::string& directory, const DiskCalls& calls) {
  const std::string path = directory.empty() ? "." : directory;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "cannot open the directory", path);
  if (calls.flush(fd.get()) != 0) throwErrno(errno, "cannot sync the directory", path);
}

void writeStateFile(const std::string& path, std::string_view content, mode_t mode) {
  // The fixed name of earlier versions: a leftover or a link planted there
  // goes first.
  const std::string leftover = path + ".tmp";
  if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) throwErrno(errno, "cannot remove", leftover);
  const std::string temporary = temporaryNameOf(path);
  writeNewFile(temporary, content, mode);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    throwErrno(saved, "cannot rename " + temporary + " to", path);
  }
  syncDirectory(directoryOf(path));
}

void makePrivateDirectory(const std::string& directory) {
  if (directory.empty()) return;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "not a directory:", directory);
    return;
  }
  if (errno != ENOENT) throwErrno(errno, "cannot look at", directory);
  const std::string parent = directoryOf(directory);
  if (parent != directory) makePrivateDirectory(parent);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(errno, "cannot create", directory);
}

namespace {

std::optional<std::string> readBytes(const std::string& path, std::size_t maxBytes, bool followLinks) {
  // The type is looked at before the open, so that a device is never opened,
  // and again after it; the open never waits, so that a FIFO put there in
  // between cannot hang the reader.
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, "cannot look at", path);
  }
  auto refuseIrregular = [&] {
    if (S_ISDIR(st.st_mode)) throwErrno(EISDIR, "cannot read", path);
    if (!S_ISREG(st.st_mode)) throw NotRegularFile(path);
  };
  refuseIrregular();
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    // A link put there after the look.
    if (errno == ELOOP && !followLinks) throw NotRegularFile(path);
    throwErrno(errno, "cannot open", path);
  }
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, "cannot look at", path);
  refuseIrregular();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot read", path);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) throw FileTooLarge(path);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::optional<std::string> readFileBytes(const std::string& path, std::size_t maxBytes) {
  return readBytes(path, maxBytes, true);
}

std::optional<std::string> readOwnFileBytes(const std::string& path, std::size_t maxBytes) {
  return readBytes(path, maxBytes, false);
}

std::optional<std::string> readFilePrefix(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace qb
