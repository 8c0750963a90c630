#include "qb_secret/secret_service_store.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qb_core/runtime/completer.hpp"
#include "qb_secret/secret_bus.hpp"
#include "qb_secret/secret_transfer.hpp"

namespace qb {

namespace {

using namespace secret_detail;

// Entries are items of this schema, as libsecret stores them: the schema's
// name in "xdg:schema", the entry's key in "key", text/plain content.
constexpr const char* kSchema = "net.quillbarrow.Secret";
constexpr const char* kContentType = "text/plain";
// Bounds on what a reply may hold: more is a service gone wrong.
constexpr std::size_t kMaxItems = 64;

std::vector<std::pair<std::string, std::string>> attributesOf(const std::string& key) {
  checkText(key);
  return {{"key", key}, {"xdg:schema", kSchema}};
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

Found search(Bus& bus, const std::string& key) {
  const auto attributes = attributesOf(key);
  Message reply =
      bus.call(kServicePath, kServiceInterface, "SearchItems", [&](Out& out) { out.attributes(attributes); });
  In in(reply.get());
  Found found;
  found.unlocked = in.paths(kMaxItems);
  found.locked = in.paths(kMaxItems);
  return found;
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Unlocks `objects`, through the service's prompt when it shows one. Fails
// as locked when they stay locked: a dismissed prompt, or a service that
// leaves them locked without asking anyone. After a prompt that unlocked,
// the call goes on: the service answers a still locked object as locked.
void unlock(Bus& bus, const std::vector<std::string>& objects) {
  Message reply = bus.call(kServicePath, kServiceInterface, "Unlock", [&](Out& out) { out.paths(objects); });
  In in(reply.get());
  const std::vector<std::string> unlocked = in.paths(kMaxItems);
  const std::string prompt = in.path();
  if (prompt == "/") {
    for (const auto& object : objects)
      if (!contains(unlocked, object)) fail(Kind::locked);
    return;
  }
  std::optional<Message> completed = bus.prompt(prompt);
  if (!completed) failLocked();
  In result(completed->get());
  result.boolean();
  result.enter(DBUS_TYPE_VARIANT).paths(kMaxItems);
}

std::optional<std::string> readEntry(const SecretServiceStore::Options& options, const std::string& key) {
  Bus bus(options);
  const Found found = search(bus, key);
  std::string item;
  if (!found.unlocked.empty()) {
    item = found.unlocked.front();
  } else if (!found.locked.empty()) {
    // Locked: whether it holds the entry is known only once unlocked.
    item = found.locked.front();
    unlock(bus, {item});
  } else {
    return std::nullopt;
  }
  Session session;
  openSession(bus, session);
  Message reply = bus.call(kServicePath, kServiceInterface, "GetSecrets", [&](Out& out) {
    out.paths({item});
    out.path(session.path);
  });
  In in(reply.get());
  if (in.signature() != "a{o(oayays)}") junk("secrets of another shape");
  In secrets = in.enter(DBUS_TYPE_ARRAY);
  for (std::size_t n = 0; n < kMaxItems && secrets.type() == DBUS_TYPE_DICT_ENTRY; ++n) {
    In entry = secrets.enter(DBUS_TYPE_DICT_ENTRY);
    if (entry.path() != item) continue;
    In secret = entry.enter(DBUS_TYPE_STRUCT);
    if (secret.path() != session.path) junk("a secret of another session");
    const std::vector<unsigned char> iv = secret.bytes(kBlock);
    std::vector<unsigned char> sealed = secret.bytes(kMaxSecretBytes + kBlock);
    secret.string();  // its content type: libsecret reads any as text too
    return decrypt(session, iv, sealed);
  }
  // Not even an empty secret: whether the entry exists is not known, and
  // "no such entry" would sign the person out.
  junk("no secret for the item");
}

// The default collection, made when there is none (as libsecret does).
std::string defaultCollection(Bus& bus) {
  Message reply =
      bus.call(kServicePath, kServiceInterface, "ReadAlias", [](Out& out) { out.string("default"); });
  std::string collection = In(reply.get()).path();
  if (collection != "/") return collection;
  Message made = bus.call(kServicePath, kServiceInterface, "CreateCollection", [](Out& out) {
    Out properties = out.open(DBUS_TYPE_ARRAY, "{sv}");
    Out entry = properties.open(DBUS_TYPE_DICT_ENTRY, nullptr);
    entry.string("org.freedesktop.Secret.Collection.Label");
    Out variant = entry.open(DBUS_TYPE_VARIANT, "s");
    variant.string("Default keyring");
    entry.close(variant);
    properties.close(entry);
    out.close(properties);
    out.string("default");
  });
  In in(made.get());
  collection = in.path();
  const std::string prompt = in.path();
  if (collection == "/" && prompt != "/") {
    std::optional<Message> completed = bus.prompt(prompt);
    if (!completed) failLocked();
    In result(completed->get());
    result.boolean();
    collection = result.enter(DBUS_TYPE_VARIANT).path();
  }
  if (collection == "/") fail(Kind::failed, "no default collection");
  return collection;
}

void writeEntry(const SecretServiceStore::Options& options, const std::string& key, std::string value) {
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{value};
  const std::string label = "Quillbarrow " + key;
  const auto attributes = attributesOf(key);
  Bus bus(options);
  const std::string collection = defaultCollection(bus);
  unlock(bus, {collection});
  Session session;
  openSession(bus, session);
  std::array<unsigned char, kBlock> iv{};
  std::vector<unsigned char> sealed;
  encrypt(session, value, iv, sealed);
  Message reply = bus.call(collection, kCollectionInterface, "CreateItem", [&](Out& out) {
    Out properties = out.open(DBUS_TYPE_ARRAY, "{sv}");
    {
      Out entry = properties.open(DBUS_TYPE_DICT_ENTRY, nullptr);
      entry.string("org.freedesktop.Secret.Item.Label");
      Out variant = entry.open(DBUS_TYPE_VARIANT, "s");
      variant.string(label);
      entry.close(variant);
      properties.close(entry);
    }
    {
      Out entry = properties.open(DBUS_TYPE_DICT_ENTRY, nullptr);
      entry.string("org.freedesktop.Secret.Item.Attributes");
      Out variant = entry.open(DBUS_TYPE_VARIANT, "a{ss}");
      variant.attributes(attributes);
      entry.close(variant);
      properties.close(entry);
    }
    out.close(properties);
    Out secret = out.open(DBUS_TYPE_STRUCT, nullptr);
    secret.path(session.path);
    secret.bytes(iv.data(), iv.size());
    secret.bytes(sealed.data(), sealed.size());
    secret.string(kContentType);
    out.close(secret);
    out.boolean(true);  // replace the item of the same attributes
  });
  In in(reply.get());
  const std::string item = in.path();
  const std::string prompt = in.path();
  if (item != "/") return;
  // Neither an item nor a prompt: nothing was stored.
  if (prompt == "/") junk("no item made");
  std::optional<Message> completed = bus.prompt(prompt);
  if (!completed) failLocked();
  In result(completed->get());
  result.boolean();
  if (result.enter(DBUS_TYPE_VARIANT).path() == "/") junk("no item made");
}

void removeEntry(const SecretServiceStore::Options& options, const std::string& key) {
  Bus bus(options);
  const Found found = search(bus, key);
  std::vector<std::string> items = found.unlocked;
  if (!found.locked.empty()) {
    unlock(bus, found.locked);
    items.insert(items.end(), found.locked.begin(), found.locked.end());
  }
  for (const auto& item : items) {
    Message reply = bus.call(item, kItemInterface, "Delete");
    const std::string prompt = In(reply.get()).path();
    if (prompt != "/" && !bus.prompt(prompt)) failLocked();
  }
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
      // The key exchange's random numbers leave per-thread state in the
      // crypto library (its generators, its error queue), freed only when
      // the thread ends. This thread is detached and may still be ending
      // when the program exits: nothing of it stays past its job.
      OPENSSL_thread_stop();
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
    OPENSSL_cleanse(text->data(), text->size());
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
