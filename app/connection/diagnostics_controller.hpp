#pragma once

// The connection history the screens show: the diagnostics store's entries
// as an observable state, reloaded after each change. Failures of the store
// (PrefsWriteError) reach the caller.

#include <memory>
#include <vector>

#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/settings/diagnostics_store.hpp"

namespace qb::app {

class DiagnosticsController {
 public:
  explicit DiagnosticsController(std::shared_ptr<DiagnosticsStore> store)
      : _store(std::move(store)), _state(_store->load()) {}

  const std::vector<DiagnosticsEntry>& state() const noexcept { return _state.value(); }
  rt::Observable<std::vector<DiagnosticsEntry>>& observable() noexcept { return _state; }

  // Inserts the entry, or replaces the one of the same session.
  void upsert(DiagnosticsEntry entry) {
    _store->upsert(std::move(entry));
    if (_mounted.alive()) _state.set(_store->load());
  }

  void clear() {
    _store->clear();
    if (_mounted.alive()) _state.set({});
  }

  // The screens stop watching: later changes reach the store only.
  void dispose() noexcept { _mounted.end(); }

 private:
  std::shared_ptr<DiagnosticsStore> _store;
  rt::Observable<std::vector<DiagnosticsEntry>> _state;
  rt::LifeToken _mounted;
};

}  // namespace qb::app
