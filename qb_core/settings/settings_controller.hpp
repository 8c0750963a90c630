#pragma once

// The current settings for the screens: changed at once by `update`, so that
// every listener sees the change, then saved whole.

#include <functional>

#include "qb_core/runtime/listener_list.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/settings/settings_store.hpp"

namespace qb {

class SettingsController {
 public:
  explicit SettingsController(SettingsStore& store) : _store(store), _state(store.load()) {}

  const AppSettings& state() const noexcept { return _state.value(); }
  rt::Observable<AppSettings>& observable() noexcept { return _state; }

  // Applies the change to the current state and saves that state. A failed
  // save tells the save-failure listeners, then throws PrefsWriteError; the
  // state and the store's memory keep the change for the run (the next save
  // writes it whole), the file keeps the whole previous set.
  void update(const std::function<AppSettings(const AppSettings&)>& change) {
    _state.set(change(_state.value()));
    try {
      _store.save(_state.value());
    } catch (const PrefsWriteError&) {
      rt::ListenerList<std::function<void()>>::call(_saveFailures.snapshot());
      throw;
    }
  }

  // Told after each save that failed, before update throws.
  rt::Subscription listenSaveFailures(std::function<void()> fn) { return _saveFailures.add(std::move(fn)); }

  // Reads the settings again from the store (after the account cache turned
  // a choice off).
  void rebuild() { _state.set(_store.load()); }

 private:
  SettingsStore& _store;
  rt::Observable<AppSettings> _state;
  rt::ListenerList<std::function<void()>> _saveFailures;
};

}  // namespace qb
