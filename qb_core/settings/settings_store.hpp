#pragma once

// The one settings store of a client program: turns the preferences keys
// into AppSettings and back, keeps the account cache and the privacy
// acceptance, and hands its preferences handle to the small stores and the
// proxy memory. Reads never fail (a missing or mistyped value takes its
// default); every write is one batch, so the file holds the whole old set or
// the whole new one, and a failed write reaches the caller as PrefsWriteError.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qb_core/account/account_info.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/util/app_log.hpp"

namespace qb {

class SettingsStore {
 public:
  // `prefsFile` is the preferences file, none when its path is unknown (its
  // copies are then not forgotten at logout); `log` may be null.
  SettingsStore(std::shared_ptr<Preferences> prefs, std::optional<std::string> prefsFile,
                AppLog* log = nullptr);

  AppSettings load() const;
  // Writes every settings key at once and removes the keys of earlier
  // versions.
  void save(const AppSettings& settings);

  // Writes the account cache; true when it also had to turn the WSS CDN
  // choice off because the account lost that feature.
  bool saveAccountCache(const AccountInfo& account);
  std::optional<AccountInfo> loadAccountCache() const;
  // At logout: removes the cache and forgets the preferences file's copies.
  void clearAccountCache();

  std::int64_t privacyAcceptedVersion() const;
  bool privacyAccepted() const { return privacyAcceptedVersion() >= 1; }
  void acceptPrivacy();

  // Once per installation: proxy discovery is switched on, later choices stay.
  void migrateProxyAutoDetect();

  Preferences& prefs() const noexcept { return *_prefs; }
  const std::shared_ptr<Preferences>& prefsHandle() const noexcept { return _prefs; }
  const std::optional<std::string>& prefsFile() const noexcept { return _prefsFile; }

 private:
  // The composite reads of load.
  TuningProfile _loadManualTuning() const;
  bool _loadManualMtuSet() const;
  std::vector<int> _loadPorts() const;
  std::vector<std::string> _loadTransports() const;

  std::shared_ptr<Preferences> _prefs;
  std::optional<std::string> _prefsFile;
  AppLog* _log;
};

}  // namespace qb
