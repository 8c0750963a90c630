#pragma once

// The Linux desktop's proxy sources: environment, GNOME, KDE and WPAD first,
// then Firefox and the Chrome-family policies. Each reads the host through
// one HostAccess and never fails.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qb_core/proxy/host_access.hpp"
#include "qb_core/proxy/proxy_sources.hpp"

namespace qb {

// The hints' own proxies, then the PAC script's entries ("pac"), then those
// of the first WPAD URL that answers ("wpad").
boost::asio::awaitable<std::vector<ProxyCandidate>> resolveHints(std::shared_ptr<const HostAccess> host,
                                                                 ProxyHints hints,
                                                                 std::vector<std::string> wpadUrls = {});

// Every Firefox profile under the roots, one after the other.
boost::asio::awaitable<std::vector<ProxyCandidate>> firefoxCandidates(std::shared_ptr<const HostAccess> host,
                                                                      std::vector<std::string> roots,
                                                                      std::vector<std::string> wpadUrls = {});

namespace testing {
struct LinuxProxySourcesTestView;
}

class LinuxProxySources : public ProxySources {
 public:
  explicit LinuxProxySources(std::shared_ptr<const HostAccess> host) : _host(std::move(host)) {}

  // env, gnome, kde, wpad; the target is not used.
  std::vector<ProxySource> stage1(const std::string& target) const override;
  // firefox, chromePolicy.
  std::vector<ProxySource> stage2() const override;

  boost::asio::awaitable<std::vector<ProxyCandidate>> env() const;
  boost::asio::awaitable<std::vector<ProxyCandidate>> gnome() const;
  boost::asio::awaitable<std::vector<ProxyCandidate>> kde() const;
  boost::asio::awaitable<std::vector<ProxyCandidate>> wpad() const;
  boost::asio::awaitable<std::vector<ProxyCandidate>> firefox() const;
  boost::asio::awaitable<std::vector<ProxyCandidate>> chromePolicy() const;

 private:
  // Only the sources read the WPAD URLs; tests read them through the view.
  friend struct testing::LinuxProxySourcesTestView;

  // The WPAD URLs of the search domains in "/etc/resolv.conf".
  boost::asio::awaitable<std::vector<std::string>> _wpadUrls() const;
  // _wpadUrls when wanted, else none.
  boost::asio::awaitable<std::vector<std::string>> _wpadUrlsWhen(bool wanted) const;

  std::shared_ptr<const HostAccess> _host;
};

}  // namespace qb
