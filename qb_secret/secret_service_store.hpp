#pragma once

// The secret store on the desktop's Secret Service (gnome-keyring, KWallet's
// bridge, ...) through libsecret. Entries live in the default collection
// under this program's own schema, one item per key. Every call waits at
// most the store's limit; a call that has no answer by then is cancelled and
// fails as timed out, so a missing or hung service never stops the caller
// for longer. Calls block the calling thread: a program with an event loop
// runs them off the loop.

#include <chrono>
#include <memory>

#include "qb_core/settings/secure_store.hpp"

namespace qb {

class SecretServiceStore : public SecureStore {
 public:
  struct Options {
    // The longest one read, write or delete may take, start-up of the
    // connection to the bus included.
    std::chrono::milliseconds limit{5000};
  };

  SecretServiceStore();
  explicit SecretServiceStore(Options options);

  std::optional<std::string> read(std::string_view key) override;
  void write(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

 private:
  Options _options;
};

}  // namespace qb
