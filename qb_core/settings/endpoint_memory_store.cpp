#include "qb_core/settings/endpoint_memory_store.hpp"

#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/stored_json.hpp"

namespace qb {

EndpointMemoryStore::EndpointMemoryStore(std::shared_ptr<Preferences> prefs,
                                         boost::asio::any_io_executor executor, ManualMtuSource manualMtu,
                                         StoreClock clock)
    : _prefs(std::move(prefs)),
      _manualMtu(std::move(manualMtu)),
      _clock(std::move(clock)),
      _timer(executor) {}

EndpointMemoryStore::~EndpointMemoryStore() {
  try {
    dispose();
  } catch (...) {
    // Nobody is left to tell.
  }
  _life.end();
}

EndpointMemory& EndpointMemoryStore::memory() {
  if (!_memory) {
    _memory.emplace();
    if (const auto stored = readStoredJson(*_prefs, "endpointStats")) {
      try {
        _memory = EndpointMemory::fromJson(*stored, _clock());
      } catch (...) {
        _memory.emplace();
      }
    }
    _repair();
  }
  return *_memory;
}

void EndpointMemoryStore::_repair() {
  // Earlier versions copied a hand-set manual MTU into the networks'
  // verified sizes; that copy is dropped once per installation.
  if (SafePrefs::boolOrNull(*_prefs, "mtuManualInheritDropped") == true) return;
  const auto mtu = _manualMtu ? _manualMtu() : std::nullopt;
  try {
    if (mtu && *mtu != 1400 && _memory->dropVerifiedMtu(*mtu) > 0) {
      writeStoredJson(*_prefs, "endpointStats", _memory->toJson());
    }
  } catch (...) {
    // Not awaited: the repaired memory is written again with the next save.
  }
  try {
    _prefs->set("mtuManualInheritDropped", true);
  } catch (...) {
  }
}

void EndpointMemoryStore::_cancelTimer() {
  _pending = false;
  ++_generation;
  _timer.cancel();
}

void EndpointMemoryStore::scheduleSave() {
  _cancelTimer();
  _pending = true;
  const auto generation = _generation;
  _timer.expires_after(kSaveDelay);
  _timer.async_wait([this, generation, life = _life.view()](const boost::system::error_code&) {
    // A cancelled or replaced wait whose handler was already queued finds
    // another generation and does nothing.
    if (!life.alive() || generation != _generation || !_pending) return;
    try {
      flush();
    } catch (...) {
      // The memory keeps the change; the next save writes it.
    }
  });
}

void EndpointMemoryStore::flush() {
  _cancelTimer();
  if (!_memory) return;
  writeStoredJson(*_prefs, "endpointStats", _memory->toJson());
}

void EndpointMemoryStore::reset() {
  _cancelTimer();
  _memory.emplace();
  _prefs->remove("endpointStats");
}

void EndpointMemoryStore::dispose() {
  if (_pending) flush();
}

}  // namespace qb
