#pragma once

// What the first page needs that is read outside the process, begun before
// the toolkit starts: the core thread and, on it, the stored login's read
// from the secret store, and the font configuration on a thread of its own.
// The keyring's answer is a bus round trip or more (the store's own
// connection first), which then runs while the toolkit loads its platform
// plugin instead of after it; the start-up takes the thread and the read,
// and its step of the stored credentials waits for the answer. The font
// configuration (its files and the caches of every font folder) is what the
// toolkit's font database loads first, for the first page's layout: loaded
// here, the toolkit finds it loaded, and the thread may go on to load the
// toolkit's database itself. Plain C++.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/runtime/core_thread.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb {
class SecureStore;
}  // namespace qb

namespace qb::app {

class StartReads {
 public:
  // `makeSecrets` empty: the desktop's secret service. `afterFontConfig`
  // runs on the font configuration's thread once the configuration is
  // loaded.
  explicit StartReads(const std::function<std::shared_ptr<SecureStore>()>& makeSecrets = {},
                      std::function<void()> afterFontConfig = {});
  ~StartReads();
  StartReads(const StartReads&) = delete;
  StartReads& operator=(const StartReads&) = delete;

  // The thread the read runs on, for the start-up to keep as its core
  // thread (null once taken).
  std::unique_ptr<CoreThread> takeCore() { return std::move(_core); }
  const std::shared_ptr<SecureStore>& secrets() const noexcept { return _secrets; }
  // The stored login as the store gave it, or its failure.
  const rt::SharedTask<std::optional<Credentials>>& storedLogin() const { return *_storedLogin; }
  // Runs `then` once, when the font thread's work is done: at once on the
  // calling thread when it is, else on the font thread as it ends. A font
  // configuration another thread loaded meanwhile would be loaded twice,
  // each thread parsing every configuration file.
  void whenFontsLoaded(std::function<void()> then);

 private:
  // Before the thread that reads them.
  std::mutex _fontsMutex;
  bool _fontsLoaded = false;
  std::function<void()> _whenFontsLoaded;
  // The font configuration's load, joined at the end.
  std::thread _fonts;
  std::unique_ptr<CoreThread> _core;
  std::shared_ptr<SecureStore> _secrets;
  std::optional<rt::SharedTask<std::optional<Credentials>>> _storedLogin;
};

}  // namespace qb::app
