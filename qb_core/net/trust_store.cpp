// The trust stores of the process's HTTPS clients: read off the caller's
// loop, once per set of roots, and waited for by the requests that need them.

#include "qb_core/net/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "qb_core/net/http_client.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/real_work.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// Set by skipOpenSslCleanupAtExit: OpenSSL's state outlives the exit, so a
// read may run on through it and the exit need not wait for one.
std::atomic<bool>& openSslOutlivesExit() {
  static std::atomic<bool> outlives{false};
  return outlives;
}

// A root's link in a hashed folder: eight hex digits of its subject's
// hash, a dot, a count.
bool hashedRootName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool holdsHashedRoots(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // A link that leads nowhere is no root: it must not switch the bundle off.
    std::error_code unreadable;
    if (hashedRootName(it->path().filename().native()) &&
        std::filesystem::is_regular_file(it->path(), unreadable))
      return true;
  }
  return false;
}

// The TLS client contexts of the process, one per set of extra roots: the
// system's trust store costs more to load than a handshake, so it is read
// once and shared by every client. Verification is set on each stream.
std::shared_ptr<ssl::context> loadTlsContext(const std::vector<std::string>& extraRootsPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (systemRootsSource() == SystemRoots::hashedFolders) {
    X509_LOOKUP* lookup =
        X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx->native_handle()), X509_LOOKUP_hash_dir());
    if (!lookup || X509_LOOKUP_add_dir(lookup, systemRootFolders().c_str(), X509_FILETYPE_PEM) != 1)
      ctx->set_default_verify_paths();
  } else {
    ctx->set_default_verify_paths();
  }
  ctx->set_verify_mode(ssl::verify_peer);
  for (const auto& pem : extraRootsPem) ctx->add_certificate_authority(asio::buffer(pem));
  return ctx;
}

// One request waiting for a context. The loader posts only while the
// request still waits (`waiting`, under `mutex`); the request's frame clears
// it when it ends, however it ends.
struct ContextWait {
  std::mutex mutex;
  bool waiting = true;
  asio::any_io_executor executor;
  rt::Completer<std::shared_ptr<ssl::context>> done;

  void deliver(const std::shared_ptr<ContextWait>& self, const std::shared_ptr<ssl::context>& ctx,
               const std::exception_ptr& error) {
    const std::lock_guard lock(mutex);
    if (!waiting) return;
    asio::post(executor, [self, ctx, error] {
      if (ctx)
        self->done.complete(ctx);
      else
        self->done.fail(error);
    });
  }
};

// The system's bundle, where a context takes it (see systemRootsSource), is
// parsed whole when the context is made (well over a hundred roots), which
// takes a loaded machine seconds: never on a caller's
// loop, where it would hold every other handler and eat the request's own
// time (a hashed folder's few roots are read during the handshake, on the
// caller's loop, and kept). Each set is read once on a thread of its own; a failed read is
// forgotten, so the next request tries again.
class TlsContexts {
 public:
  // The context when it is read; otherwise none, and `wait` (when given)
  // hears of it. Starts the read when none runs.
  // `readEnd` (when given) is the set's read's end.
  static std::shared_ptr<ssl::context> readyOrWait(const std::vector<std::string>& extraRootsPem,
                                                   const std::shared_ptr<ContextWait>& wait,
                                                   std::shared_future<void>* readEnd = nullptr) {
    std::shared_ptr<Set> set;
    {
      const std::lock_guard lock(_mutex);
      for (const auto& known : _sets) {
        if (known->roots != extraRootsPem) continue;
        if (readEnd) *readEnd = known->readEnd;
        if (known->ctx) return known->ctx;
        if (wait) known->waiters.push_back(wait);
        return nullptr;
      }
      // Few sets ever exist (the system's alone, a test's CA, an
      // override's); the oldest read one goes when there are more.
      if (_sets.size() >= kSets) {
        const auto read =
            std::find_if(_sets.begin(), _sets.end(), [](const auto& s) { return s->ctx != nullptr; });
        if (read == _sets.end()) throw HttpException("Too many trust stores being read");
        _sets.erase(read);
      }
      set = std::make_shared<Set>();
      set->roots = extraRootsPem;
      set->readEnd = set->readEnded.get_future().share();
      if (readEnd) *readEnd = set->readEnd;
      if (wait) set->waiters.push_back(wait);
      _sets.push_back(set);
    }
    holdExitForReads();
    try {
      {
        const std::lock_guard lock(_mutex);
        ++_reading;
      }
      // Counted as real work until the waiters have heard (tests on the
      // manual clock wait for it in real time).
      std::thread([set, busy = std::make_shared<rt::RealWork>()]() mutable {
        read(set);
        // OpenSSL's state of this thread goes now, not at the thread's end,
        // which may come after the process's own clean-up began.
        OPENSSL_thread_stop();
        busy.reset();
        const std::lock_guard lock(_mutex);
        --_reading;
        _readsDone.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      {
        const std::lock_guard lock(_mutex);
        --_reading;
      }
      // No thread to spare: read here, as a last resort.
      read(set);
    }
    return nullptr;
  }

 private:
  struct Set {
    std::vector<std::string> roots;
    std::shared_ptr<ssl::context> ctx;
    std::vector<std::shared_ptr<ContextWait>> waiters;
    std::promise<void> readEnded;
    std::shared_future<void> readEnd;
  };
  static constexpr std::size_t kSets = 16;
  // How long the process's exit waits for a read still running.
  static constexpr std::chrono::seconds kExitWait{10};

  // A read runs inside OpenSSL, whose own clean-up at the process's exit
  // would free what the read still uses: the exit waits for the reads
  // first. OpenSSL is set up before the wait is registered, so that its
  // clean-up, registered earlier, runs later. Where that clean-up is off,
  // nothing is freed under a read and the exit goes at once.
  static void holdExitForReads() {
    if (openSslOutlivesExit().load()) return;
    static const bool held = [] {
      OPENSSL_init_ssl(0, nullptr);
      std::atexit([] {
        std::unique_lock lock(_mutex);
        _readsDone.wait_for(lock, kExitWait, [] { return _reading == 0; });
      });
      return true;
    }();
    (void)held;
  }

  static void read(const std::shared_ptr<Set>& set) {
    std::shared_ptr<ssl::context> ctx;
    std::exception_ptr error;
    try {
      ctx = loadTlsContext(set->roots);
    } catch (...) {
      error = std::current_exception();
    }
    std::vector<std::shared_ptr<ContextWait>> waiters;
    {
      const std::lock_guard lock(_mutex);
      waiters = std::exchange(set->waiters, {});
      if (ctx)
        set->ctx = ctx;
      else
        std::erase(_sets, set);
    }
    for (const auto& wait : waiters) wait->deliver(wait, ctx, error);
    set->readEnded.set_value();
  }

  // Never destroyed: a read may still run on its thread while the process
  // ends.
  static inline std::mutex& _mutex = *new std::mutex;
  static inline std::vector<std::shared_ptr<Set>>& _sets = *new std::vector<std::shared_ptr<Set>>;
  static inline std::condition_variable& _readsDone = *new std::condition_variable;
  // Reads on their threads now (under `_mutex`).
  static inline int _reading = 0;
};

}  // namespace

std::string systemRootFolders() {
  // As OpenSSL reads them: ignored in a process that runs with more rights than
  // its caller.
  const char* named = secure_getenv(X509_get_default_cert_dir_env());
  return named ? named : X509_get_default_cert_dir();
}

SystemRoots systemRootsSource() {
  // A bundle the user names is theirs to trust whole.
  if (secure_getenv(X509_get_default_cert_file_env())) return SystemRoots::defaultPaths;
  const std::string folders = systemRootFolders();
  for (std::size_t from = 0; from <= folders.size();) {
    const std::size_t to = std::min(folders.find(':', from), folders.size());
    if (to > from && holdsHashedRoots(folders.substr(from, to - from))) return SystemRoots::hashedFolders;
    from = to + 1;
  }
  return SystemRoots::defaultPaths;
}

std::shared_ptr<ssl::context> makeTlsClientContext(const std::vector<std::string>& extraRootsPem) {
  return loadTlsContext(extraRootsPem);
}

asio::awaitable<std::shared_ptr<ssl::context>> trustedContext(const std::vector<std::string>& extraRootsPem,
                                                              RequestAbort& abort) {
  auto wait = std::make_shared<ContextWait>();
  wait->executor = co_await asio::this_coro::executor;
  struct StopWaiting {
    std::shared_ptr<ContextWait> wait;
    ~StopWaiting() {
      const std::lock_guard lock(wait->mutex);
      wait->waiting = false;
    }
  } stopWaiting{wait};
  if (auto ready = TlsContexts::readyOrWait(extraRootsPem, wait)) co_return ready;
  abort.close = [done = wait->done]() mutable { done.fail(std::make_exception_ptr(HttpTimeoutException())); };
  struct Forget {
    RequestAbort& abort;
    ~Forget() { abort.close = nullptr; }
  } forget{abort};
  auto ctx = co_await rt::tryWithTimeout(wait->done.wait(), kTrustStoreWait);
  if (!ctx || abort.aborted) throw HttpTimeoutException();
  co_return *ctx;
}

std::shared_future<void> prepareTlsContext(const HttpClientOptions& options) {
  std::shared_future<void> readEnd;
  (void)TlsContexts::readyOrWait(options.extraRootsPem, nullptr, &readEnd);
  return readEnd;
}

void skipOpenSslCleanupAtExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  openSslOutlivesExit().store(true);
}

}  // namespace qb
