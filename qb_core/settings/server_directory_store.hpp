#pragma once

// The cached server directory ("serverDirectory").

#include <memory>
#include <optional>

#include "qb_core/servers/server_directory.hpp"
#include "qb_core/settings/preferences.hpp"

namespace qb {

class ServerDirectoryStore {
 public:
  explicit ServerDirectoryStore(std::shared_ptr<Preferences> prefs) : _prefs(std::move(prefs)) {}
  // None when absent, undecodable or no valid directory.
  std::optional<ServerDirectory> load() const;
  void save(const ServerDirectory& directory);

 private:
  std::shared_ptr<Preferences> _prefs;
};

}  // namespace qb
