/*
 * Keeps the account pair and the proxy password as three separate secret store entries, with a
 * blocking and a coroutine form of each operation. The pair is written in several steps, so its
 * consistency rests on the order of those steps and on loading only when both entries exist. Both
 * forms share keys and order; change them together.
 */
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
  // This write completes the pair and must stay last: until it succeeds, load finds no password
  // and returns none.
  _store.write("password", credentials.password);
}

// If the second removal throws, a password without a user name remains. That also loads as none,
// and the next save removes it before writing the new name.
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

boost::asio::awaitable<std::optional<Credentials>> CredentialsStore::loadAsync() {
  auto username = co_await _store.readAsync("username");
  if (!username) co_return std::nullopt;
  auto password = co_await _store.readAsync("password");
  if (!password) co_return std::nullopt;
  co_return Credentials{std::move(*username), std::move(*password)};
}

// The credentials are taken by value so that the coroutine frame owns them across each suspension,
// even if the caller's object is gone by then.
boost::asio::awaitable<void> CredentialsStore::saveAsync(Credentials credentials) {
  // In the order of `save`, for the same reason.
  co_await _store.removeAsync("password");
  co_await _store.writeAsync("username", credentials.username);
  co_await _store.writeAsync("password", credentials.password);
}

boost::asio::awaitable<void> CredentialsStore::clearAsync() {
  co_await _store.removeAsync("username");
  co_await _store.removeAsync("password");
}

boost::asio::awaitable<std::optional<std::string>> CredentialsStore::loadProxyPasswordAsync() {
  co_return co_await _store.readAsync("proxyPassword");
}

boost::asio::awaitable<void> CredentialsStore::saveProxyPasswordAsync(std::string password) {
  if (password.empty()) {
    co_await _store.removeAsync("proxyPassword");
  } else {
    co_await _store.writeAsync("proxyPassword", std::move(password));
  }
}

}  // namespace qb
