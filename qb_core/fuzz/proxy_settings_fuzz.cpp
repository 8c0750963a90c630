// Arbitrary bytes through every proxy setting parser and the settings file
// reader: none may throw or hang, and every candidate that comes out must be
// one that discovery can use (a host without brackets or blanks, a port in
// range, a known scheme, a password only with a user name).

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qb_core/proxy/desktop_proxy_settings.hpp"
#include "qb_core/proxy/host_access.hpp"
#include "qb_core/proxy/proxy_parsers.hpp"
#include "qb_core/util/utf8_decode.hpp"

namespace {

void checkCandidate(const qb::ProxyCandidate& c) {
  if (c.host.empty() || c.port < 1 || c.port > 65535) std::abort();
  if (c.host.find_first_of(" \t\r\n\"<>") != std::string::npos) std::abort();
  if (c.scheme != "http" && c.scheme != "https" && c.scheme != "socks") std::abort();
  if (c.password && !c.username) std::abort();
  if (c.host.front() == '[') std::abort();  // brackets of an IPv6 literal are taken off
}

void checkList(const std::vector<qb::ProxyCandidate>& list, bool deduped) {
  for (const auto& c : list) checkCandidate(c);
  if (deduped && qb::dedupeCandidates(list).size() != list.size()) std::abort();
}

void checkHints(const qb::ProxyHints& h) { checkList(h.proxies, true); }

// The file reader gives the file whole or nothing; what it gives is UTF-8.
void readBack(std::string_view bytes) {
  // One folder for the whole run, removed when the process ends.
  struct ScratchDir {
    std::string path;
    ScratchDir() {
      char pattern[] = "/tmp/qb-proxy-fuzz-XXXXXX";
      if (!::mkdtemp(pattern)) std::abort();
      path = pattern;
    }
    ~ScratchDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const ScratchDir scratch;
  const std::string& dir = scratch.path;
  // A new file each time: rewriting one in place makes ext4 flush it on close.
  ::unlink((dir + "/prefs.js").c_str());
  { std::ofstream(dir + "/prefs.js", std::ios::binary) << bytes; }
  static boost::asio::io_context io;
  static const qb::HostAccess host = [] {
    qb::HostAccessOptions options;
    options.root = scratch.path;
    options.environment = qb::ProxyEnvironment{};
    return qb::HostAccess(options);
  }();
  io.restart();
  std::optional<std::string> text;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { text = co_await host.readFile("/prefs.js"); },
      boost::asio::detached);
  io.run();
  if (text && (*text != bytes || qb::decodeUtf8Replacing(*text) != *text)) std::abort();
  if (text) checkHints(qb::FirefoxProxySettings::parse(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto c = qb::parseProxyUrl(in, "env")) checkCandidate(*c);
  checkList(qb::extractPacProxies(in, "pac"), true);
  checkList(qb::parseWindowsProxyServer(in, "policy"), true);
  for (const auto& url : qb::wpadUrlsFromResolvConf(in))
    if (!url.starts_with("http://wpad.") || !url.ends_with("/wpad.dat")) std::abort();
  // The input split into variables at each line, name and value at "=".
  qb::ProxyEnvironment env;
  std::size_t start = 0;
  while (start < in.size()) {
    auto end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    auto line = in.substr(start, end - start);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    start = end + 1;
  }
  checkList(qb::proxiesFromEnv(env), true);
  (void)qb::proxy_detail::gvalue(in);
  (void)qb::proxy_detail::regInt(std::string(in));
  (void)qb::proxy_detail::decode(in);

  checkHints(qb::GnomeProxySettings::parse(in));
  checkHints(qb::KdeProxySettings::parse(in));
  checkHints(qb::FirefoxProxySettings::parse(in));
  checkHints(qb::ChromeProxyPolicy::fromJsonText(in));
  readBack(in);
  return 0;
}
