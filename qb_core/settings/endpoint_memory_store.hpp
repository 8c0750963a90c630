#pragma once

// The per-network endpoint memory ("endpointStats"): loaded once, changed in
// place by its users, saved 500 ms after the last change of a burst.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/store_clock.hpp"

namespace qb {

class EndpointMemoryStore {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{500};
  // The MTU of the manual profile when the user set it by hand, else none.
  using ManualMtuSource = std::function<std::optional<int>()>;

  EndpointMemoryStore(std::shared_ptr<Preferences> prefs, boost::asio::any_io_executor executor,
                      ManualMtuSource manualMtu, StoreClock clock = storeWallNow);
  // Writes a pending save.
  ~EndpointMemoryStore();
  EndpointMemoryStore(const EndpointMemoryStore&) = delete;
  EndpointMemoryStore& operator=(const EndpointMemoryStore&) = delete;

  // Loads on first use and runs the once-per-installation repair.
  EndpointMemory& memory();
  // (Re)starts the save timer.
  void scheduleSave();
  // Writes now (when loaded); throws PrefsWriteError.
  void flush();
  // Empties the memory and removes its key; the repair marker stays.
  void reset();
  // Writes a pending save now.
  void dispose();

  bool savePending() const noexcept { return _pending; }

 private:
  void _cancelTimer();
  void _repair();

  std::shared_ptr<Preferences> _prefs;
  ManualMtuSource _manualMtu;
  StoreClock _clock;
  std::optional<EndpointMemory> _memory;
  rt::Timer _timer;
  bool _pending = false;
  std::uint64_t _generation = 0;
  rt::LifeToken _life;
};

}  // namespace qb
