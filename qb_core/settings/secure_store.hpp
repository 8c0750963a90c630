#pragma once

// The desktop's secret store as the client sees it: text entries by key.
// Errors of the store (no Secret Service, a locked collection, a refused
// access, no answer in time) are SecureStoreError; they never carry an
// entry's value.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb {

class SecureStoreError : public std::runtime_error {
 public:
  enum class Kind { unavailable, locked, refused, timedOut, failed };
  SecureStoreError(Kind kind, const std::string& what) : std::runtime_error(what), _kind(kind) {}
  Kind kind() const noexcept { return _kind; }

 private:
  Kind _kind;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The entry's text, none when there is no such entry. These block the
  // calling thread for as long as the store takes: tools and tests only.
  virtual std::optional<std::string> read(std::string_view key) = 0;
  virtual void write(std::string_view key, std::string_view value) = 0;
  // Deleting an absent entry is no error.
  virtual void remove(std::string_view key) = 0;

  // The same for a caller on an event loop: a store that waits for a
  // service does that off the loop and resumes the caller on its executor.
  // The default runs the call at once (a store in memory).
  virtual boost::asio::awaitable<std::optional<std::string>> readAsync(std::string key) {
    co_return read(key);
  }
  virtual boost::asio::awaitable<void> writeAsync(std::string key, std::string value) {
    write(key, value);
    co_return;
  }
  virtual boost::asio::awaitable<void> removeAsync(std::string key) {
    remove(key);
    co_return;
  }
};

// A store in memory, for tests and for a run without a secret store. It can
// be told to fail from a given operation on, to show what a half-done change
// leaves behind.
class MemorySecureStore : public SecureStore {
 public:
  std::optional<std::string> read(std::string_view key) override {
    step();
    auto it = _entries.find(std::string(key));
    if (it == _entries.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view key, std::string_view value) override {
    step();
    _entries[std::string(key)] = std::string(value);
  }
  void remove(std::string_view key) override {
    step();
    _entries.erase(std::string(key));
  }

  // Operations from the n-th on (counting from 0, reads included) fail.
  void failFrom(int n) { _failFrom = _done + n; }
  void heal() { _failFrom = -1; }
  const std::map<std::string, std::string>& entries() const noexcept { return _entries; }

 private:
  void step() {
    if (_failFrom >= 0 && _done >= _failFrom) {
      throw SecureStoreError(SecureStoreError::Kind::unavailable, "secret store unavailable (test)");
    }
    ++_done;
  }
  std::map<std::string, std::string> _entries;
  int _done = 0;
  int _failFrom = -1;
};

}  // namespace qb
