#pragma once

// The account write calls' two providers for the sign-up, recovery and
// deletion pages: the one write client over the device facts and the
// build's distribution, and the user's manual proxy for each call.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "qb_core/account/account_write_api.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/settings_store.hpp"

namespace qb::app {

// The desktop app's distribution, as the write calls send it.
inline constexpr std::string_view kAppDistribution = "website";

std::shared_ptr<AccountWriteApi> makeAccountWriteApi(const DeviceInfo& device, AppLog* log,
                                                     AccountWriteApiOptions options = {});

// Loads the settings and the stored proxy password on every call: none when
// no proxy is set or its text is malformed (or a store fails). The password
// is read only when a proxy is set, without holding the loop.
using WriteProxy = std::function<boost::asio::awaitable<std::optional<ProxyConfig>>()>;
WriteProxy makeWriteProxy(std::shared_ptr<SettingsStore> settings,
                          std::shared_ptr<CredentialsStore> credentials);

}  // namespace qb::app
