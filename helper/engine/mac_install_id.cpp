/*
 * Defers reading the secret until the returned function is called, each time.
 */
#include "helper/engine/mac_install_id.hpp"

namespace qb::helper {

std::function<std::string()> macInstallIdReader(std::shared_ptr<FileInstallSecretStore> store) {
  return [store = std::move(store)] { return secretHex(store->secret()); };
}

}  // namespace qb::helper
