#pragma once

// The one way a program of this project writes a file that holds state or
// secrets: a planted link is never followed, the text is never readable under
// a wider mode than asked, and a reader sees the old file or the new one
// whole, also after a crash or a power loss.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb {

// The system calls that set a new file's mode and flush a file or folder to
// disk, each answering as the call does (0, or -1 with errno set). A test
// puts failing ones in their place; everyone else takes the defaults.
struct DiskCalls {
  std::function<int(int fd, mode_t mode)> setMode = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
  std::function<int(int fd)> flush = [](int fd) { return ::fsync(fd); };
  // By path, for a file that takes over from one another program owns (its
  // owner and mode read without following a link, then given to the new one).
  std::function<int(const char* path, struct stat* out)> readOwnerAndMode =
      [](const char* path, struct stat* out) { return ::lstat(path, out); };
  std::function<int(const char* path, uid_t owner, gid_t group)> setPathOwner =
      [](const char* path, uid_t owner, gid_t group) { return ::chown(path, owner, group); };
  std::function<int(const char* path, mode_t mode)> setPathMode = [](const char* path, mode_t mode) {
    return ::chmod(path, mode);
  };
};

// Writes `content` to a sibling `path` + ".tmp." + 12 random hexadecimal
// digits of this write alone (a leftover at the bare `path` + ".tmp" is
// removed first, without following a link), created exclusively without
// following links, given `mode` before the text goes in, flushed to disk;
// then renames it over `path` and syncs the directory. Two writers of one
// file each land whole, the later rename winning. Throws std::system_error
// naming the step and the file; a failed write leaves no temporary file
// behind and the old file as it was.
void writeStateFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// The first half of writeStateFile for a caller with steps of its own before
// the rename: `path` itself is replaced by a new file created exclusively
// without following links, with `mode` set before `content` goes in, flushed.
// The mode is set and the file flushed through `calls`.
void writeNewFile(const std::string& path, std::string_view content, mode_t mode = 0600,
                  const DiskCalls& calls = {});

// Flushes the directory entry changes of `directory` (a rename, a delete),
// through `calls`.
void syncDirectory(const std::string& directory, const DiskCalls& calls = {});

// Creates `directory` and its missing parents with mode 0700; folders that
// exist keep their mode. Throws std::system_error.
void makePrivateDirectory(const std::string& directory);

// The folder part of a path: "." for a bare name, "/" for a file at the root.
std::string directoryOf(const std::string& path);

// A file longer than a reader accepts.
class FileTooLarge : public std::runtime_error {
 public:
  explicit FileTooLarge(const std::string& path) : std::runtime_error("file too large: " + path) {}
};

// A FIFO, a device or a socket where a file was expected.
class NotRegularFile : public std::runtime_error {
 public:
  explicit NotRegularFile(const std::string& path) : std::runtime_error("not a regular file: " + path) {}
};

// All bytes of a file, or none when it does not exist. Throws
// std::system_error when it cannot be read (a directory among them),
// NotRegularFile for any other kind of file, without waiting on it, and
// FileTooLarge past `maxBytes`, so that a huge file planted in its place is
// never taken into memory.
std::optional<std::string> readFileBytes(const std::string& path, std::size_t maxBytes);
// The same for a file the program keeps itself (its preferences): a
// symbolic link at the path is refused as NotRegularFile, never followed.
std::optional<std::string> readOwnFileBytes(const std::string& path, std::size_t maxBytes);
// At most `limit` bytes from the start of a file the system keeps (a sysfs
// attribute, a certificate bundle named by the environment), or none when it
// cannot be opened or a read fails. No stream object: a file stream sets up
// the C++ library's locales on its first use, a few hundred kB of its code.
std::optional<std::string> readFilePrefix(const std::string& path, std::size_t limit);

}  // namespace qb
