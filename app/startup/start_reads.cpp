/*
 * Starts two slow reads side by side in the constructor, the fonts on their own thread and the
 * stored login on the core thread, and joins what it still owns in the destructor. The font thread
 * and whenFontsLoaded share a flag and one waiting callback under a mutex.
 */
#include "app/startup/start_reads.hpp"

#if defined(QB_APP_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

#include "app/log/app_log_file.hpp"
#include "app/runtime/app_errors.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_secret/secret_service_store.hpp"

namespace qb::app {

namespace {

// The store is taken by value, so the coroutine's frame keeps it alive while the load is
// suspended.
boost::asio::awaitable<std::optional<Credentials>> readStoredLogin(std::shared_ptr<SecureStore> secrets) {
  co_return co_await CredentialsStore(*secrets).loadAsync();
}

}  // namespace

StartReads::StartReads(const std::function<std::shared_ptr<SecureStore>()>& makeSecrets,
                       std::function<void()> afterFontConfig)
    : _fonts([this, after = std::move(afterFontConfig)] {
#if defined(QB_APP_FONTCONFIG)
        FcInit();
#endif
        if (after) after();
        std::function<void()> then;
        {
          // The flag is set and the callback taken under one lock, so a callback is neither missed
          // nor run twice. It runs after the unlock and may call whenFontsLoaded itself.
          std::lock_guard lock(_fontsMutex);
          _fontsLoaded = true;
          then = std::move(_whenFontsLoaded);
        }
        if (then) then();
      }),
      _core(std::make_unique<CoreThread>(
          [](std::exception_ptr error) { appLog().writeError("UNCAUGHT", errorText(error), ""); })),
      _secrets(makeSecrets ? makeSecrets() : std::make_shared<SecretServiceStore>()),
      _storedLogin(
          rt::SharedTask<std::optional<Credentials>>::start(_core->executor(), readStoredLogin(_secrets))) {
}

// A read still under way (a start that ended early) ends with the loop: the
// thread stops before the store it reads goes.
StartReads::~StartReads() {
  // Null once takeCore() has handed the thread over.
  if (_core) {
    _core->stop();
    _core->join();
  }
  _fonts.join();
}

void StartReads::whenFontsLoaded(std::function<void()> then) {
  {
    std::lock_guard lock(_fontsMutex);
    if (!_fontsLoaded) {
      _whenFontsLoaded = std::move(then);
      return;
    }
  }
  if (then) then();
}

}  // namespace qb::app
