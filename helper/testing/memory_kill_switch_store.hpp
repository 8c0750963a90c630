#pragma once

// A kill-switch intent store in memory, for engine tests: holds at most one
// intent; save, load or clear can be made to fail from now on.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "helper/engine/kill_switch/kill_switch_store.hpp"

namespace qb::helper::testing {

class MemoryKillSwitchStore : public KillSwitchStore {
 public:
  boost::asio::awaitable<void> save(KillSwitchIntent intent) override {
    ++saves;
    if (saveError) throw std::runtime_error(*saveError);
    stored = std::move(intent);
    co_return;
  }
  boost::asio::awaitable<std::optional<KillSwitchIntent>> load() override {
    if (loadError) throw std::runtime_error(*loadError);
    co_return stored;
  }
  boost::asio::awaitable<void> clear() override {
    ++clears;
    if (clearError) throw std::runtime_error(*clearError);
    stored.reset();
    co_return;
  }

  std::optional<KillSwitchIntent> stored;
  std::optional<std::string> saveError;
  std::optional<std::string> loadError;
  std::optional<std::string> clearError;
  int saves = 0;
  int clears = 0;
};

}  // namespace qb::helper::testing
