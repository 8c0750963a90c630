#include "qb_core/settings/credentials_store.hpp"

namespace qb {

std::optional<Credentials> CredentialsStore::load() {
  auto username = _store.read("username");
  if (!username) return std::nullopt;
  auto password = _store.read("password");
  if (!password) return std::nullopt;
  return Credentials{std::move(*username), std::move(*password)};
}

void CredentialsStore::save(const Credentials& credentials) {
  // A failure at any step leaves the old pair whole (the first step failed)
  // or a user name without a password, which loads as none.
  _store.remove("password");
  _store.write("username", credentials.username);
  _store.write("password", credentials.password);
}

void CredentialsStore::clear() {
  _store.remove("username");
  _store.remove("password");
}

std::optional<std::string> CredentialsStore::loadProxyPassword() { return _store.read("proxyPassword"); }

void CredentialsStore::saveProxyPassword(const std::string& password) {
  if (password.empty()) {
    _store.remove("proxyPassword");
  } else {
    _store.write("proxyPassword", password);
  }
}

}  // namespace qb
