#pragma once

// The nine state sources of a diagnostics package and what each is built
// from. The inputs are read when a builder runs, except the engine, the
// Automatic host link and the device facts, which are taken when the
// builders are made.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/device/device_info.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/support/support_facts.hpp"
#include "qb_core/support/support_settings.hpp"
#include "qb_core/support/support_state.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb {

// The app's link to the helper's Automatic host.
class SupportAutoHost {
 public:
  virtual ~SupportAutoHost() = default;
  // The journal page after the cursor (100 entries at most); none on any
  // failure.
  virtual boost::asio::awaitable<std::optional<AutoJournalPage>> journal(
      std::optional<AutoJournalCursor> after) = 0;
  virtual boost::asio::awaitable<std::optional<AutoHostIntent>> currentIntent() = 0;
};

struct SupportStateInputs {
  SupportVariant variant = kSupportVariant;
  // The connection history, in the store's order.
  std::function<boost::asio::awaitable<std::vector<DiagnosticsEntry>>()> loadHistory;
  // None: the build has no Automatic host link.
  std::shared_ptr<SupportAutoHost> autoHost;
  // The experiment ledger's JSON form ({"schema": 1, "entries": [...]}) at a time.
  std::function<boost::asio::awaitable<boost::json::value>(std::chrono::system_clock::time_point)> loadLedger;
  std::function<boost::asio::awaitable<SupportSettingsView>()> loadSettings;
  DeviceInfo device;
  bool television = false;
  // The platform's locale as a language tag ("ro-RO").
  std::function<std::string()> locale;
  // The active interface names without tunnels and loopback, sorted and
  // joined by commas.
  std::function<boost::asio::awaitable<std::string>()> interfaceSet;
  // The link monitor's {"link_now": ..., "link_recent": [...]}.
  std::function<boost::asio::awaitable<boost::json::object>()> linkState;
  std::shared_ptr<VpnEngine> engine;
  // The engine's class name ("HelperVpnEngine", ...).
  std::string engineName;
  std::function<std::chrono::system_clock::time_point()> now;
};

// "history", "auto-journal", "auto-intent", "auto-ledger", "settings",
// "device", "network", "status", "versions", in this order. A builder whose
// input is not wired fails (the collector records an error).
SupportStateBuilders supportStateBuilders(SupportStateInputs inputs);

}  // namespace qb
