/*
 * Turns file, folder, program and web requests into plain values, where failure comes back as none
 * or as an empty list instead of an error. File and folder paths pass through one prefixing step,
 * and returned paths leave the prefix out so that they can be handed straight back in. The methods
 * are const and share only the options set at construction, so calls need no order. A fetch builds
 * and closes its own client.
 */
#include "qb_core/proxy/host_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>

#include "qb_core/net/http_client.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/utf8_decode.hpp"

extern char** environ;

namespace qb {

namespace asio = boost::asio;

HostAccess::HostAccess(HostAccessOptions options) : _options(std::move(options)) {}

std::string HostAccess::_rooted(const std::string& path) const { return _options.root + path; }

asio::awaitable<std::optional<std::string>> HostAccess::fetch(std::string url) const {
  // The parsed result is a view into url, which the coroutine's frame keeps alive. The editable
  // copy made below owns its text.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return std::nullopt;
  std::string scheme = lowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https") co_return std::nullopt;
  // The client takes only a lower-case scheme and no user information: a
  // user and password in a PAC URL are dropped, never sent in the clear.
  boost::urls::url target(*parsed);
  target.set_scheme(scheme);
  if (target.has_userinfo()) {
    target.remove_userinfo();
    if (_options.log) _options.log->write("proxy: the user and password of a PAC URL were dropped");
  }
  // The body limit goes in with the client and the time limit with the request, so a script too
  // large or too slow ends in the catch below and reads as none.
  HttpClientOptions clientOptions;
  clientOptions.extraRootsPem = _options.extraRootsPem;
  clientOptions.bodyLimit = _options.fetchBodyLimit;
  // Never through a proxy: the client is direct unless told otherwise.
  HttpClient client(co_await asio::this_coro::executor, clientOptions);
  std::optional<std::string> result;
  try {
    HttpRequest request;
    request.url = std::string(target.buffer());
    HttpResponse response = co_await client.send(std::move(request), _options.fetchLimit);
    // Any other status leaves the result empty, even when the answer has a body.
    if (response.status == 200) result = decodeUtf8Replacing(response.body);
  } catch (...) {
    // The error stops here, and the close below then runs after success and failure alike.
    result.reset();
  }
  client.close();
  co_return result;
}

asio::awaitable<std::optional<std::string>> HostAccess::readFile(std::string path) const {
  // Non-blocking so that a FIFO planted where a settings file belongs cannot
  // hold the read; only regular files are read.
  int fd = ::open(_rooted(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) co_return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read.
  // A file of exactly kHostFileLimit bytes still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kHostFileLimit) {
    ::close(fd);
    co_return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, because the file may have grown since its size was taken.
    if (text.size() > kHostFileLimit) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  // Replacing malformed sequences changes the text, so text that comes back unchanged was valid
  // UTF-8.
  if (failed || decodeUtf8Replacing(text) != text) co_return std::nullopt;
  co_return text;
}

asio::awaitable<std::vector<std::string>> HostAccess::list(std::string folder) const {
  std::vector<std::string> out;
  DIR* dir = ::opendir(_rooted(folder).c_str());
  if (!dir) co_return out;
  // Entries carry the folder as the caller gave it. With root "/tmp/r", listing "/etc/x" opens
  // "/tmp/r/etc/x" but yields "/etc/x/a.json", which readFile prefixes again.
  std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  while (out.size() < kHostListLimit) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    out.push_back(prefix + entry->d_name);
  }
  ::closedir(dir);
  co_return out;
}

asio::awaitable<std::optional<std::string>> HostAccess::run(std::vector<std::string> args) const {
  if (!_options.gsettings) co_return std::nullopt;
  try {
    co_return co_await _options.gsettings(std::move(args), _options.runLimit);
  } catch (...) {
  }
  co_return std::nullopt;
}

ProxyEnvironment HostAccess::environment() const {
  if (_options.environment) return *_options.environment;
  ProxyEnvironment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The split is at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
    // Entries without one are skipped, and emplace keeps the first of two equal names.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> HostAccess::variable(const std::string& name) const {
  // A given environment replaces the process's own entirely; a name missing from it is not looked
  // up with getenv.
  if (_options.environment) {
    auto it = _options.environment->find(name);
    if (it == _options.environment->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> HostAccess::home() const {
  for (const char* name : {"HOME", "USERPROFILE", "HOMEPATH"})
    if (auto v = variable(name)) return v;
  return std::nullopt;
}

}  // namespace qb
