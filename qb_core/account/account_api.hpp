#pragma once

// The client of the account service's two read calls: sign-in and the server
// list. Both are form posts over HTTPS with a JSON answer, bounded by a time
// limit, optionally through the user's proxy. Nothing here throws.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/account/account_result.hpp"
#include "qb_core/config/program_version.hpp"
#include "qb_core/device/device_info.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: each name and value as a URL query
// component (urlQueryComponent: UTF-8, letters, digits and "-._~" kept, a
// blank as "+", every other byte as "%XX"), the form in which the redactor
// masks a registered secret.
std::string formUrlEncode(const FormFields& fields);

struct AccountApiOptions {
  // The account service's origin; the build's origin in use when empty.
  std::string origin;
  // Makes the plain client of each call (tests trust their own CA here).
  HttpClientFactory clientFactory = defaultHttpClient;
};

class AccountApi {
 public:
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr std::string_view kBuild = "102";
  static constexpr std::string_view kDistribution = "website";

  explicit AccountApi(DeviceInfo device, AccountApiOptions options = {});
  virtual ~AccountApi() = default;

  virtual boost::asio::awaitable<LoginResult> login(
      std::string user, std::string password, std::optional<ProxyConfig> proxy = std::nullopt,
      std::optional<rt::LoopClock::duration> timeout = std::nullopt);
  boost::asio::awaitable<ServersResult> fetchServers(std::string user, std::string password,
                                                     std::optional<ProxyConfig> proxy = std::nullopt);

  const std::string& loginEndpoint() const noexcept { return _loginEndpoint; }
  const std::string& serversEndpoint() const noexcept { return _serversEndpoint; }

  // The form's fields in the order the service reads them: "user",
  // "parola", "version", "build", "os", "dist", then `extra`.
  static FormFields formFields(std::string_view user, std::string_view password, const FormFields& extra);

  // How an answer reads. Pure, so that outside input can be fuzzed.
  static LoginResult loginResultOf(const HttpResponse& response, AccountInfo::Time now);
  static ServersResult serversResultOf(const HttpResponse& response, MillisTime now);
  // With "proxy" in the message (any case): its first stand-alone number
  // from 100 to 599.
  static std::optional<int> proxyStatus(std::string_view message);

 private:
  boost::asio::awaitable<HttpResponse> _postForm(HttpClient& client, const std::string& endpoint,
                                                 std::string_view user, std::string_view password,
                                                 const FormFields& extra, rt::LoopClock::duration timeout);

  DeviceInfo _device;
  AccountApiOptions _options;
  std::string _loginEndpoint;
  std::string _serversEndpoint;
};

// Sign-in with the proxy checked first: a broken proxy is bypassed when
// falling back to a direct connection is allowed, and a proxy failure of
// the sign-in itself is retried directly once.
boost::asio::awaitable<AccountLogin> loginWithProxyFallback(AccountApi& api, std::string user,
                                                            std::string password, ProxyChecker check,
                                                            bool fallbackDirect,
                                                            std::optional<ProxyConfig> proxy);

}  // namespace qb
