/*
 * Reads the seeds at the first cache() call and keeps them in memory; unreadable data gives a
 * fresh cache, save() before any load writes nothing, and reset() clears both memory and
 * preferences.
 */
#include "qb_core/settings/size_seed_store.hpp"

#include "qb_core/settings/stored_json.hpp"

namespace qb {

SizeSeedCache& SizeSeedStore::cache() {
  if (!_cache) {
    _cache.emplace();
    if (const auto stored = readStoredJson(*_prefs, "sizeSeeds")) {
      try {
        _cache = SizeSeedCache::fromJson(*stored, _clock());
      } catch (...) {
        _cache.emplace();
      }
    }
  }
  return *_cache;
}

void SizeSeedStore::save() {
  if (_cache) writeStoredJson(*_prefs, "sizeSeeds", _cache->toJson());
}

void SizeSeedStore::reset() {
  _cache.emplace();
  _prefs->remove("sizeSeeds");
}

}  // namespace qb
