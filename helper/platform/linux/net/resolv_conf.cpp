/*
 * Builds and recognises the helper's resolv.conf text, and reads and writes such files with plain
 * system calls. Recognition has two strengths: the marker alone, or a full check that extracts the
 * servers, builds the text again and compares every byte. The builder therefore defines the format
 * for both directions, and a change to it also changes which existing files pass the full check.
 * File errors are thrown with the path and the errno of the call that failed.
 */
#include "helper/platform/linux/net/resolv_conf.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qb::helper {

namespace {

constexpr std::string_view kHeaderTail = " while the VPN is connected.";
constexpr std::string_view kNameserver = "nameserver ";

// A file-system error, so that whoever reports it can name the path.
[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  // Copied first, since building the exception may itself change errno.
  int code = errno;
  throw std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// A separator at the end yields a last empty part: "a\n" gives "a" and "".
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// White space of a Latin-1 text: the blanks, the line breaks, vertical tab,
// form feed and the no-break space.
bool isLatin1Space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0; }

// Takes over `fd` and closes it on success and on failure, so the caller must not close it again.
void writeAll(int fd, std::string_view content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the write's own error is kept for the exception.
      int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("cannot write", path);
    }
    // write() may accept fewer bytes than asked; the loop goes on from the first one not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throwErrno("cannot flush", path);
  }
  if (::close(fd) != 0) throwErrno("cannot close", path);
}

}  // namespace

std::string managedResolvConf(const std::vector<std::string>& servers) {
  std::string text(kResolvConfMarker);
  text += kHeaderTail;
  text += '\n';
  for (const auto& server : servers) {
    text += kNameserver;
    text += server;
    text += '\n';
  }
  return text;
}

bool isManagedResolvConf(std::string_view bytes) { return bytes.starts_with(kResolvConfMarker); }

bool isHelperBody(std::string_view bytes) {
  auto parts = splitAt(bytes, '\n');
  // The smallest body has three parts: the marker line, one server and the empty part after the
  // final line feed.
  if (parts.size() < 3 || !parts.back().empty()) return false;
  std::vector<std::string> servers;
  // The first line is not checked here, nor is the last part; the comparison at the end covers the
  // whole text.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!parts[i].starts_with(kNameserver)) return false;
    auto address = parts[i].substr(kNameserver.size());
    if (!isIpAddressText(address)) return false;
    servers.emplace_back(address);
  }
  // Only ASCII can equal the text built from addresses, so no separate
  // UTF-8 check is needed.
  return bytes == managedResolvConf(servers);
}

bool namesNameserver(std::string_view bytes) {
  // Lines end at a line feed or a carriage return.
  std::size_t start = 0;
  // With start equal to the size one empty line is looked at, then start passes the size and the
  // loop ends. "\r\n" likewise only adds an empty line.
  while (start <= bytes.size()) {
    auto end = bytes.find_first_of("\n\r", start);
    if (end == std::string_view::npos) end = bytes.size();
    auto line = bytes.substr(start, end - start);
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (line.substr(i).starts_with("nameserver")) {
      i += 10;
      std::size_t blanks = i;
      while (i < line.size() && isBlank(line[i])) ++i;
      // At least one blank must follow the keyword, so "nameserver2 x" does not count, nor does
      // "nameserver" with only blanks after it. The value need not be an address.
      if (i > blanks && i < line.size() && !isLatin1Space(static_cast<unsigned char>(line[i]))) return true;
    }
    start = end + 1;
  }
  return false;
}

bool isIpAddressText(std::string_view text) {
  // The longest IPv6 text is six groups with colons and a dotted IPv4 tail: 6 * 5 + 15 = 45.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  std::string buffer(text);
  unsigned char out[16];
  return ::inet_pton(AF_INET, buffer.c_str(), out) == 1 || ::inet_pton(AF_INET6, buffer.c_str(), out) == 1;
}

std::optional<std::string> readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A link whose target is missing also fails with ENOENT and so counts as no file.
    if (errno == ENOENT) return std::nullopt;
    throwErrno("cannot read", path);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("cannot read", path);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void writeFileInPlace(const std::string& path, std::string_view content) {
  // An existing file keeps its owner and mode, as only its content is truncated; 0644 applies to a
  // new file, less the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwErrno("cannot write", path);
  writeAll(fd, content, path);
}

}  // namespace qb::helper
