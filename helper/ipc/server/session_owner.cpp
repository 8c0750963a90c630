#include "helper/ipc/server/session_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "helper/util/root_file.hpp"
#include "helper/util/unique_fd.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"

namespace qb::helper {
namespace {

bool isIdentityText(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<std::string> FileSessionOwnerStore::load() {
  // O_NOFOLLOW: the state directory is root's, but a link planted there must
  // not make the helper read some other file as an identity.
  const UniqueFd fd(::open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot read " + _path);
  }
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read " + _path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;  // far longer than any identity: not one
  }
  std::string_view trimmed = trimAscii(text);
  if (!isIdentityText(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

void FileSessionOwnerStore::save(const std::optional<std::string>& identity) {
  if (!identity || *identity == "unknown") {
    if (::unlink(_path.c_str()) != 0 && errno != ENOENT) fail("cannot delete " + _path);
    return;
  }
  // A leftover temporary goes first; the exclusive create then makes sure
  // the file written is a new one of our own, not something planted.
  writeRootFile(_path, *identity);
}

}  // namespace qb::helper
