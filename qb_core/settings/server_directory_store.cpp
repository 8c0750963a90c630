/*
 * Holds one server directory as JSON text under a single preferences key; a stored value that
 * fromJson rejects by throwing reads as none, like a missing one.
 */
#include "qb_core/settings/server_directory_store.hpp"

#include "qb_core/settings/stored_json.hpp"

namespace qb {

std::optional<ServerDirectory> ServerDirectoryStore::load() const {
  const auto stored = readStoredJson(*_prefs, "serverDirectory");
  if (!stored) return std::nullopt;
  try {
    return ServerDirectory::fromJson(*stored);
  } catch (...) {
    return std::nullopt;
  }
}

void ServerDirectoryStore::save(const ServerDirectory& directory) {
  writeStoredJson(*_prefs, "serverDirectory", directory.toJson());
}

}  // namespace qb
