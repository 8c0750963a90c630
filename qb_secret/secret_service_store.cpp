#include "qb_secret/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "qb_core/runtime/completer.hpp"

namespace qb {

namespace {

const SecretSchema* credentialSchema() {
  static const SecretSchema schema = {
      "net.quillbarrow.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

using Kind = SecureStoreError::Kind;

Kind kindOf(const GError* error) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return Kind::locked;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_DISCONNECTED:
        return Kind::unavailable;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return Kind::refused;
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_REPLY:
        return Kind::timedOut;
      default:
        return Kind::failed;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_SUPPORTED:
      case G_IO_ERROR_FAILED:  // among others: no session bus to connect to
        return Kind::unavailable;
      case G_IO_ERROR_PERMISSION_DENIED:
        return Kind::refused;
      case G_IO_ERROR_TIMED_OUT:
        return Kind::timedOut;
      default:
        return Kind::failed;
    }
  }
  if (error->domain == G_SPAWN_ERROR) return Kind::unavailable;
  return Kind::failed;
}

std::string textOfKind(Kind kind) {
  switch (kind) {
    case Kind::unavailable:
      return "Secret Service unavailable";
    case Kind::locked:
      return "Secret Service collection is locked";
    case Kind::refused:
      return "Secret Service refused access";
    case Kind::timedOut:
      return "Secret Service did not answer in time";
    case Kind::failed:
      break;
  }
  return "Secret Service failed";
}

// Calls to a prompt's "Prompt" this process has sent on the session bus: the
// service has asked the person in front of the screen (to unlock the
// keyring), and the call that asked waits for them. One filter per bus
// connection, installed once and never removed, so that nothing it reads
// can go while GDBus's own thread runs it.
std::atomic<unsigned> g_promptCalls{0};

GDBusMessage* notePrompt(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    if (interface && member && std::strcmp(interface, "org.freedesktop.Secret.Prompt") == 0 &&
        std::strcmp(member, "Prompt") == 0)
      g_promptCalls.fetch_add(1);
  }
  return message;
}

// Takes the connection's reference.
void watchPrompts(GDBusConnection* bus) {
  static std::mutex mutex;
  static GDBusConnection* watched = nullptr;  // held, so it is never another's address
  std::lock_guard lock(mutex);
  if (bus == watched) {
    g_object_unref(bus);
    return;
  }
  g_dbus_connection_add_filter(bus, &notePrompt, nullptr, nullptr);
  if (watched) g_object_unref(watched);
  watched = bus;
}

// Whether a prompt was asked for since the watch began. Another call of the
// process asking at the same time counts too: that only lengthens this
// call's wait, up to the prompt limit.
class PromptWatch {
 public:
  explicit PromptWatch(GDBusConnection* bus) {
    if (bus) watchPrompts(bus);
  }
  bool seen() const noexcept { return g_promptCalls.load() != _start; }

 private:
  unsigned _start = g_promptCalls.load();
};

// One asynchronous GLib call run to its end on a main context of its own,
// cancelled when its time is up: the deadline, or, once `prompt` says a
// prompt is open, the prompt's deadline.
struct BoundedCall {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  bool timedOut = false;
  gint64 deadline = 0;        // monotonic microseconds
  gint64 promptDeadline = 0;  // monotonic microseconds
  const PromptWatch* prompt = nullptr;
  GSource* timer = nullptr;

  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  void arm(gint64 at) {
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    const gint64 left = std::max<gint64>(0, at - g_get_monotonic_time());
    timer = g_timeout_source_new(static_cast<guint>((left + 999) / 1000));
    g_source_set_callback(timer, &BoundedCall::expire, this, nullptr);
    g_source_attach(timer, context);
  }
  static gboolean expire(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    const gint64 now = g_get_monotonic_time();
    if (call->prompt && call->prompt->seen() && now < call->promptDeadline) {
      // A person is being asked: give them the prompt's time.
      call->arm(call->promptDeadline);
      return G_SOURCE_REMOVE;
    }
    call->timedOut = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
  }

  // Starts the call with `start` (given the cancellable, the callback and
  // this) and runs the context until it completes. False when it did not
  // complete even after its cancellation: the call is then abandoned, with
  // its context, so that a late answer touches nothing that is gone.
  template <class Start>
  bool run(Start start) {
    g_main_context_push_thread_default(context);
    start(cancellable, &BoundedCall::done, this);
    arm(deadline);
    // After the cancellation a well-behaved call ends at once; one that does
    // not is given up after a second more.
    gint64 giveUpAt = 0;
    while (!result) {
      if (timedOut) {
        if (giveUpAt == 0) giveUpAt = g_get_monotonic_time() + G_USEC_PER_SEC;
        if (g_get_monotonic_time() >= giveUpAt) break;
        g_main_context_iteration(context, FALSE);
        if (!result) g_usleep(1000);
      } else {
        g_main_context_iteration(context, TRUE);
      }
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
    g_main_context_pop_thread_default(context);
    return result != nullptr;
  }

  ~BoundedCall() {
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
};

[[noreturn]] void fail(GError* error, bool timedOut) {
  Kind kind = timedOut ? Kind::timedOut : kindOf(error);
  std::string what = textOfKind(kind);
  if (error && !timedOut) what += std::string(" (") + error->message + ")";
  if (error) g_error_free(error);
  throw SecureStoreError(kind, what);
}

struct CallTimes {
  gint64 deadline;
  gint64 promptDeadline;
};

CallTimes callTimes(const SecretServiceStore::Options& options) {
  const gint64 now = g_get_monotonic_time();
  return {now + static_cast<gint64>(options.limit.count()) * 1000,
          now + static_cast<gint64>(std::max(options.promptLimit, options.limit).count()) * 1000};
}

// Runs one call; on an abandoned call the state is leaked on purpose.
template <class Start, class Finish>
auto bounded(CallTimes times, const PromptWatch* prompt, Start start, Finish finish) {
  auto* call = new BoundedCall();
  call->deadline = times.deadline;
  call->promptDeadline = times.promptDeadline;
  call->prompt = prompt;
  if (!call->run(start)) {
    fail(nullptr, true);  // `call` stays allocated: a late answer may still name it
  }
  GError* error = nullptr;
  auto value = finish(call->result, &error);
  const bool timedOut = call->timedOut;
  delete call;
  if (error) fail(error, timedOut);
  return value;
}

// The session bus within the call's time, none when there is none (the
// libsecret call that follows then fails with the reason).
GDBusConnection* sessionBus(CallTimes times) {
  try {
    return bounded(
        times, nullptr,
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          g_bus_get(G_BUS_TYPE_SESSION, c, cb, data);
        },
        [](GAsyncResult* r, GError** e) { return g_bus_get_finish(r, e); });
  } catch (const SecureStoreError& e) {
    if (e.kind() == Kind::timedOut) throw;
    return nullptr;
  }
}

// One libsecret call within the store's times, with its prompt watched.
template <class Start, class Finish>
auto secretCall(const SecretServiceStore::Options& options, bool* prompted, Start start, Finish finish) {
  const CallTimes times = callTimes(options);
  PromptWatch watch(sessionBus(times));
  struct Tell {
    const PromptWatch& watch;
    bool* prompted;
    ~Tell() {
      if (prompted) *prompted = watch.seen();
    }
  } tell{watch, prompted};
  return bounded(times, &watch, start, finish);
}

[[noreturn]] void failLocked() {
  throw SecureStoreError(Kind::locked, textOfKind(Kind::locked) + " (the unlock prompt was dismissed)");
}

std::optional<std::string> readEntry(const SecretServiceStore::Options& options, const std::string& k) {
  bool prompted = false;
  gchar* secret = secretCall(
      options, &prompted,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookup(credentialSchema(), c, cb, data, "key", k.c_str(), nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_lookup_finish(r, e); });
  if (!secret) {
    // Nothing after a prompt: the person dismissed it and the collection
    // stayed locked; whether the entry exists is not known.
    if (prompted) failLocked();
    return std::nullopt;
  }
  std::string value(secret);
  secret_password_free(secret);  // wipes the copy libsecret made
  return value;
}

void writeEntry(const SecretServiceStore::Options& options, const std::string& k, std::string v) {
  const std::string label = "Quillbarrow " + k;
  struct Wipe {
    std::string& text;
    ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
  } wipe{v};
  bool prompted = false;
  const gboolean stored = secretCall(
      options, &prompted,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_store(credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), c, cb,
                              data, "key", k.c_str(), nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); });
  if (!stored && prompted) failLocked();
}

void removeEntry(const SecretServiceStore::Options& options, const std::string& k) {
  secretCall(
      options, nullptr,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clear(credentialSchema(), c, cb, data, "key", k.c_str(), nullptr);
      },
      // False without an error: there was nothing to delete.
      [](GAsyncResult* r, GError** e) { return secret_password_clear_finish(r, e); });
}

// Runs a job's call and hands its outcome to the loop that waits for it,
// unless that waiter is gone. Only the loop's thread touches `done`.
template <class T>
struct OffLoop {
  std::mutex mutex;
  bool waiting = true;
  boost::asio::any_io_executor executor;
  rt::Completer<T> done;

  void deliver(std::function<void(rt::Completer<T>&)> finish, const std::shared_ptr<OffLoop>& self) {
    std::lock_guard lock(mutex);
    if (!waiting) return;
    boost::asio::post(executor, [self, finish = std::move(finish)] { finish(self->done); });
  }
};

}  // namespace

// The store's one worker thread: runs the jobs in order, at most kMaxQueued
// waiting. Started with the first job; it ends once the store is gone and
// the job it runs has returned (a hung call is given up by its limit).
struct SecretServiceStore::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void(bool stopped)>> jobs;
  bool running = false;
  bool stopping = false;

  // False when the queue is full or the thread cannot start.
  static bool submit(const std::shared_ptr<Worker>& self, std::function<void(bool)> job) {
    std::lock_guard lock(self->mutex);
    if (self->stopping || self->jobs.size() >= kMaxQueued) return false;
    if (!self->running) {
      try {
        std::thread([self] { self->loop(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      self->running = true;
    }
    self->jobs.push_back(std::move(job));
    self->wake.notify_one();
    return true;
  }

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      const bool stopped = stopping;
      lock.unlock();
      job(stopped);
      lock.lock();
    }
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    wake.notify_all();
  }
};

namespace {

// Runs `call` on the worker and waits for it without holding the loop.
template <class T>
boost::asio::awaitable<T> onWorker(std::shared_ptr<SecretServiceStore::Worker> worker,
                                   std::function<T()> call) {
  auto shared = std::make_shared<OffLoop<T>>();
  shared->executor = co_await boost::asio::this_coro::executor;
  struct StopWaiting {
    std::shared_ptr<OffLoop<T>> s;
    ~StopWaiting() {
      std::lock_guard lock(s->mutex);
      s->waiting = false;
    }
  } stopWaiting{shared};
  const bool queued =
      SecretServiceStore::Worker::submit(worker, [shared, call = std::move(call)](bool stopped) {
        std::exception_ptr error;
        std::optional<T> value;
        if (stopped) {
          error = std::make_exception_ptr(SecureStoreError(Kind::unavailable, textOfKind(Kind::unavailable)));
        } else {
          try {
            value.emplace(call());
          } catch (...) {
            error = std::current_exception();
          }
        }
        shared->deliver(
            [error, value = std::move(value)](rt::Completer<T>& done) mutable {
              if (error)
                done.fail(error);
              else
                done.complete(std::move(*value));
            },
            shared);
      });
  if (!queued) throw SecureStoreError(Kind::failed, "Secret Service busy: too many calls waiting");
  co_return co_await shared->done.wait();
}

}  // namespace

SecretServiceStore::SecretServiceStore() : SecretServiceStore(Options{}) {}

SecretServiceStore::SecretServiceStore(Options options)
    : _options(options), _worker(std::make_shared<Worker>()) {}

SecretServiceStore::~SecretServiceStore() { _worker->stop(); }

std::optional<std::string> SecretServiceStore::read(std::string_view key) {
  return readEntry(_options, std::string(key));
}

void SecretServiceStore::write(std::string_view key, std::string_view value) {
  writeEntry(_options, std::string(key), std::string(value));
}

void SecretServiceStore::remove(std::string_view key) { removeEntry(_options, std::string(key)); }

// Each job is named before the co_await: GCC 12 miscompiles a capturing
// lambda temporary in an expression that awaits.
boost::asio::awaitable<std::optional<std::string>> SecretServiceStore::readAsync(std::string key) {
  std::function<std::optional<std::string>()> job = [options = _options, key = std::move(key)] {
    return readEntry(options, key);
  };
  co_return co_await onWorker<std::optional<std::string>>(_worker, std::move(job));
}

boost::asio::awaitable<void> SecretServiceStore::writeAsync(std::string key, std::string value) {
  // The job's copy of the value is wiped when the last holder lets it go.
  std::shared_ptr<std::string> held(new std::string(std::move(value)), [](std::string* text) {
    std::fill(text->begin(), text->end(), '\0');
    delete text;
  });
  std::function<bool()> job = [options = _options, key = std::move(key), held] {
    writeEntry(options, key, *held);
    return true;
  };
  co_await onWorker<bool>(_worker, std::move(job));
}

boost::asio::awaitable<void> SecretServiceStore::removeAsync(std::string key) {
  std::function<bool()> job = [options = _options, key = std::move(key)] {
    removeEntry(options, key);
    return true;
  };
  co_await onWorker<bool>(_worker, std::move(job));
}

}  // namespace qb
