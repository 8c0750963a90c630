#pragma once

// The deps each bench builds over: its engine, the settings (in memory unless
// given) and the secrets in memory, no log, texts as they are.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/connection/connection_deps.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/settings/settings_store.hpp"

namespace qb::app {

inline ConnectionDeps benchDeps(boost::asio::any_io_executor ex, std::shared_ptr<VpnEngine> engine,
                                std::shared_ptr<SettingsStore> settings = nullptr) {
  if (!settings)
    settings = std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  return makeConnectionDeps(std::move(ex), {std::move(settings), std::move(engine), false, DeviceInfo{}},
                            std::make_shared<MemorySecureStore>(), nullptr,
                            [](std::string_view t) { return std::string(t); });
}

}  // namespace qb::app
