#pragma once

// The reader of the install id each session's virtual MAC is derived from
// (EngineDeps::macInstallId in the service).

#include <functional>
#include <memory>
#include <string>

#include "helper/util/file_install_secret_store.hpp"

namespace qb::helper {

// Reads the store's bytes (made on first use) as lower-case hexadecimal;
// throws when the store cannot be read or made.
std::function<std::string()> macInstallIdReader(std::shared_ptr<FileInstallSecretStore> store);

}  // namespace qb::helper
