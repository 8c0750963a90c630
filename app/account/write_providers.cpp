#include "app/account/write_providers.hpp"

namespace qb::app {

std::shared_ptr<AccountWriteApi> makeAccountWriteApi(const DeviceInfo& device, AppLog* log,
                                                     AccountWriteApiOptions options) {
  options.distribution = std::string(kAppDistribution);
  if (!options.log) options.log = log;
  return std::make_shared<HttpAccountWriteApi>(device, std::move(options));
}

WriteProxy makeWriteProxy(std::shared_ptr<SettingsStore> settings,
                          std::shared_ptr<CredentialsStore> credentials) {
  return [settings = std::move(settings),
          credentials = std::move(credentials)]() -> boost::asio::awaitable<std::optional<ProxyConfig>> {
    if (!settings) co_return std::nullopt;
    AppSettings current;
    try {
      current = settings->load();
    } catch (...) {
      co_return std::nullopt;
    }
    if (current.proxyHostPort.empty()) co_return std::nullopt;
    std::optional<std::string> password;
    try {
      if (credentials) password = co_await credentials->loadProxyPasswordAsync();
    } catch (...) {
      // A secret store that fails holds no password; the proxy still counts.
    }
    try {
      co_return ProxyConfig::parse(current.proxyHostPort, current.proxyUser, std::move(password));
    } catch (...) {
      // A malformed text: the call goes direct.
      co_return std::nullopt;
    }
  };
}

}  // namespace qb::app
