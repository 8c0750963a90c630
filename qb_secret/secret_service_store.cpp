#include "qb_secret/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <string>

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

// One asynchronous libsecret call run to its end on a main context of its
// own, cancelled when the limit passes.
struct BoundedCall {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  bool timedOut = false;

  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean expire(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timedOut = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
  }

  // Starts the call with `start` (given the cancellable, the callback and
  // this) and runs the context until it completes. False when it did not
  // complete even after its cancellation: the call is then abandoned, with
  // its context, so that a late answer touches nothing that is gone.
  template <class Start>
  bool run(Start start, std::chrono::milliseconds limit) {
    g_main_context_push_thread_default(context);
    start(cancellable, &BoundedCall::done, this);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, &BoundedCall::expire, this, nullptr);
    g_source_attach(timer, context);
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

// Runs one call; on an abandoned call the state is leaked on purpose.
template <class Start, class Finish>
auto bounded(std::chrono::milliseconds limit, Start start, Finish finish) {
  auto* call = new BoundedCall();
  if (!call->run(start, limit)) {
    fail(nullptr, true);  // `call` stays allocated: a late answer may still name it
  }
  GError* error = nullptr;
  auto value = finish(call->result, &error);
  const bool timedOut = call->timedOut;
  delete call;
  if (error) fail(error, timedOut);
  return value;
}

}  // namespace

SecretServiceStore::SecretServiceStore() : SecretServiceStore(Options{}) {}

SecretServiceStore::SecretServiceStore(Options options) : _options(options) {}

std::optional<std::string> SecretServiceStore::read(std::string_view key) {
  const std::string k(key);
  gchar* secret = bounded(
      _options.limit,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookup(credentialSchema(), c, cb, data, "key", k.c_str(), nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_lookup_finish(r, e); });
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);  // wipes the copy libsecret made
  return value;
}

void SecretServiceStore::write(std::string_view key, std::string_view value) {
  const std::string k(key);
  const std::string label = "Quillbarrow " + k;
  std::string v(value);
  struct Wipe {
    std::string& text;
    ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
  } wipe{v};
  bounded(
      _options.limit,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_store(credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), c, cb,
                              data, "key", k.c_str(), nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); });
}

void SecretServiceStore::remove(std::string_view key) {
  const std::string k(key);
  bounded(
      _options.limit,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clear(credentialSchema(), c, cb, data, "key", k.c_str(), nullptr);
      },
      // False without an error: there was nothing to delete.
      [](GAsyncResult* r, GError** e) { return secret_password_clear_finish(r, e); });
}

}  // namespace qb
