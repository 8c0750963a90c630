#pragma once

// The two reads behind the diagnostics device lines, on the core thread:
// the helper's CPU capabilities, and one refresh of the device power
// reading for the power card.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/device_power_monitor.hpp"
#include "qb_core/auto/auto_capabilities.hpp"

namespace qb::app {

// The CPU part of the helper's Automatic capabilities; none without a link,
// when the call fails, or when the answer holds none. The link keeps its
// capabilities answer per client, so a second read asks the helper nothing.
boost::asio::awaitable<std::optional<AutoCpuCaps>> engineCpuCaps(AutoHostLink* link);

// One refresh that keeps the last thermal value; the new state reaches the
// card through the monitor's observable.
boost::asio::awaitable<void> refreshDevicePowerForCard(DevicePowerMonitor& monitor);

}  // namespace qb::app
