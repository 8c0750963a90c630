#pragma once

// The account's user name and password, and the manual proxy's password, in
// the desktop's secret store: never in the preferences file.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "qb_core/account/credentials.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb {

// Errors of the secret store (SecureStoreError) reach the caller. The store
// must outlive every call in flight.
class CredentialsStore {
 public:
  explicit CredentialsStore(SecureStore& store) : _store(store) {}

  // Both entries, or none unless both are present (an empty text counts).
  std::optional<Credentials> load();
  // Replaces the pair so that `load` gives the new pair or none, never the
  // new user name with the old password: the old password goes first.
  void save(const Credentials& credentials);
  // Deletes both entries; the proxy password stays.
  void clear();

  std::optional<std::string> loadProxyPassword();
  // An empty text deletes the entry.
  void saveProxyPassword(const std::string& password);

  // The same operations for the app's event loop: each waits for the store
  // without holding the loop (SecureStore's asynchronous calls).
  boost::asio::awaitable<std::optional<Credentials>> loadAsync();
  boost::asio::awaitable<void> saveAsync(Credentials credentials);
  boost::asio::awaitable<void> clearAsync();
  boost::asio::awaitable<std::optional<std::string>> loadProxyPasswordAsync();
  boost::asio::awaitable<void> saveProxyPasswordAsync(std::string password);

 private:
  SecureStore& _store;
};

}  // namespace qb
