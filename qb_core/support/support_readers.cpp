#include "qb_core/support/support_readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "qb_core/support/support_trim.hpp"

namespace qb {
namespace {

// The last `limit` bytes of a regular file; none when it cannot be read.
std::optional<std::vector<std::uint8_t>> readFileTail(const std::string& path, std::int64_t limit) {
  // A link is not followed: a rotated copy swapped for a link to another
  // file must not carry that file into a package.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::int64_t size = st.st_size;
    std::int64_t from = size > limit ? size - limit : 0;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(size - from, 4 * 1024 * 1024)));
    std::uint8_t buffer[65536];
    off_t at = from;
    bool failed = false;
    // Reads to the end it finds, but never more than `limit` bytes: a file
    // that grows while it is read keeps its newest bytes only.
    for (;;) {
      ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
      at += n;
      if (limit < INT64_MAX / 4 && static_cast<std::int64_t>(bytes.size()) > 2 * limit + 65536)
        bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(limit));
    }
    if (!failed) {
      if (static_cast<std::int64_t>(bytes.size()) > limit)
        bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(limit));
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::int64_t supportSourceCap(std::string_view id) {
  auto row = supportSourceById(id);
  return row ? row->cap : 0;
}

std::vector<std::string> rotatedPair(const std::string& path) { return {path + ".1", path}; }

std::optional<SupportLogFound> readTailOfFiles(
    const std::vector<std::string>& files, std::int64_t cap,
    const std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>& filter) {
  // One byte more than the cap tells whether the kept tail starts a line. A
  // filter may change sizes, so then each file is read whole.
  const std::int64_t limit = filter ? INT64_MAX : std::max<std::int64_t>(cap, 0) + 1;
  std::vector<std::uint8_t> joined;
  bool any = false;
  for (const auto& file : files) {
    auto bytes = readFileTail(file, limit);
    if (!bytes) continue;
    if (filter) bytes = filter(std::move(*bytes));
    if (bytes->empty()) continue;
    any = true;
    joined.insert(joined.end(), bytes->begin(), bytes->end());
    if (!filter && static_cast<std::int64_t>(joined.size()) > limit)
      joined.erase(joined.begin(), joined.end() - static_cast<std::ptrdiff_t>(limit));
  }
  if (!any) return std::nullopt;
  SupportTrim trim = supportTrimNewest(joined, cap);
  return SupportLogFound{std::move(trim.bytes), trim.cut, std::nullopt};
}

SupportLogRead readAppLog(const std::optional<std::string>& appLogPath) {
  if (!appLogPath) return SupportLogAbsent{SupportMissingReason::notRunning};
  auto found = readTailOfFiles(rotatedPair(*appLogPath), supportSourceCap("app"));
  if (!found) return SupportLogAbsent{SupportMissingReason::empty};
  return std::move(*found);
}

}  // namespace qb
