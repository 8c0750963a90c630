#pragma once

// The packet-size seeds ("sizeSeeds"): loaded once, changed in place by the
// caller, saved when the caller says the recording changed something.

#include <memory>
#include <optional>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/tuning/size_seed_cache.hpp"

namespace qb {

class SizeSeedStore {
 public:
  explicit SizeSeedStore(std::shared_ptr<Preferences> prefs, StoreClock clock = storeWallNow)
      : _prefs(std::move(prefs)), _clock(std::move(clock)) {}

  SizeSeedCache& cache();
  // Writes the cache when it was loaded; throws PrefsWriteError.
  void save();
  void reset();

 private:
  std::shared_ptr<Preferences> _prefs;
  StoreClock _clock;
  std::optional<SizeSeedCache> _cache;
};

}  // namespace qb
