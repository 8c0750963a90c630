/*
 * Two small coroutines feed a display: one narrows the helper's answer to its CPU part and ends
 * with none at the first missing step, the other updates the power reading.
 */
#include "app/connection/engine_cpu_caps.hpp"

namespace qb::app {

boost::asio::awaitable<std::optional<AutoCpuCaps>> engineCpuCaps(AutoHostLink* link) {
  if (!link) co_return std::nullopt;
  const auto answer = co_await link->capabilitiesAnswer();
  if (!answer) co_return std::nullopt;
  const auto caps = AutoCapsV1::fromCapabilities(*answer);
  if (!caps) co_return std::nullopt;
  co_return caps->cpu;
}

boost::asio::awaitable<void> refreshDevicePowerForCard(DevicePowerMonitor& monitor) {
  co_await monitor.refresh(PowerRefresh{.keepThermal = true, .thermal = std::nullopt});
}

}  // namespace qb::app
