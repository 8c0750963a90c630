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
  return
      [settings = std::move(settings), credentials = std::move(credentials)]() -> std::optional<ProxyConfig> {
        try {
          if (!settings) return std::nullopt;
          const AppSettings current = settings->load();
          if (current.proxyHostPort.empty()) return std::nullopt;
          std::optional<std::string> password;
          try {
            if (credentials) password = credentials->loadProxyPassword();
          } catch (...) {
            // A secret store that fails holds no password; the proxy still counts.
          }
          return ProxyConfig::parse(current.proxyHostPort, current.proxyUser, std::move(password));
        } catch (...) {
          // A malformed text or unreadable settings: the call goes direct.
          return std::nullopt;
        }
      };
}

}  // namespace qb::app
