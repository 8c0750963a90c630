#pragma once

// The secret store on the desktop's Secret Service (gnome-keyring, KWallet's
// bridge, ...), spoken over libdbus-1 on a private connection per call.
// Entries live in the default collection under this program's own schema,
// one item per key, exactly as libsecret stored them (its "xdg:schema"
// attribute, label and content type). A secret crosses the bus only
// encrypted, under the Diffie-Hellman transfer: a service that offers only
// the plain one is not used.
//
// A call without an answer within the store's limit is cancelled and fails
// as timed out, so a missing or hung service never stops the caller for
// longer; a call that has opened an unlock prompt waits for the person in
// front of it, up to the prompt limit. A prompt that is dismissed leaves the
// collection locked: the call fails as locked, never as "no such entry".
//
// The plain calls block the calling thread (tools, tests). The asynchronous
// ones run on the store's one worker thread, in order, with at most
// kMaxQueued waiting, and resume the caller on its own executor; the event
// loop that awaits them keeps running meanwhile.

#include <chrono>
#include <cstddef>
#include <memory>

#include "qb_core/settings/secure_store.hpp"

namespace qb {

class SecretServiceStore : public SecureStore {
 public:
  // Calls waiting for the worker beyond the one it runs; more fail at once.
  static constexpr std::size_t kMaxQueued = 8;

  struct Options {
    // The longest one read, write or delete may take without a prompt,
    // start-up of the connection to the bus included.
    std::chrono::milliseconds limit{5000};
    // The longest a call may take once the service has shown an unlock
    // prompt: time for a person to find and type the keyring's password.
    std::chrono::milliseconds promptLimit{std::chrono::minutes(3)};
  };

  SecretServiceStore();
  explicit SecretServiceStore(Options options);
  ~SecretServiceStore() override;

  std::optional<std::string> read(std::string_view key) override;
  void write(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

  boost::asio::awaitable<std::optional<std::string>> readAsync(std::string key) override;
  boost::asio::awaitable<void> writeAsync(std::string key, std::string value) override;
  boost::asio::awaitable<void> removeAsync(std::string key) override;

  struct Worker;

 private:
  Options _options;
  std::shared_ptr<Worker> _worker;
};

}  // namespace qb
