#include "qb_secret/secret_service_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/testing/keyring_daemon.hpp"
#include "qb_core/testing/temp_dir.hpp"

extern char** environ;

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = SecureStoreError::Kind;

// Only the CTest entry made for a suite runs it, on its private bus.
bool secretSuiteEnabled(const char* suite) {
  const char* chosen = std::getenv("QB_SECRET_TEST");
  return chosen && std::string(chosen) == suite;
}

bool nameHasOwner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_object_unref(bus);
  return owned;
}

// The shared daemon starter, then a wait for its bus name.
class KeyringDaemon {
 public:
  explicit KeyringDaemon(const std::string& home) : _daemon(home, "keyring-test-password") {
    const auto until = Clock::now() + 10s;
    while (!nameHasOwner("org.freedesktop.secrets")) {
      if (Clock::now() > until) throw std::runtime_error("gnome-keyring-daemon did not take its bus name");
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  testing::KeyringDaemon _daemon;
};

class SecretServiceLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!secretSuiteEnabled("Live")) return;
    home = new testing::TempDir("qb-keyring");
    daemon = new KeyringDaemon(home->path());
  }
  static void TearDownTestSuite() {
    delete daemon;
    delete home;
    daemon = nullptr;
    home = nullptr;
  }
  void SetUp() override {
    if (!secretSuiteEnabled("Live"))
      GTEST_SKIP() << "runs only on its private bus (ctest -R integration.secret)";
  }
  static inline testing::TempDir* home = nullptr;
  static inline KeyringDaemon* daemon = nullptr;
};

TEST_F(SecretServiceLive, TheThreeEntriesRoundTrip) {
  SecretServiceStore secrets;
  CredentialsStore store(secrets);
  store.clear();
  store.saveProxyPassword("");
  EXPECT_EQ(store.load(), std::nullopt);
  store.save({"ana@example.com", "p\xc3\xa4ss w\"rd"});
  store.saveProxyPassword("proxy-secret");
  {
    // Another store object (another run) reads what the daemon keeps.
    SecretServiceStore again;
    CredentialsStore reread(again);
    EXPECT_EQ(reread.load(), (Credentials{"ana@example.com", "p\xc3\xa4ss w\"rd"}));
    EXPECT_EQ(reread.loadProxyPassword(), "proxy-secret");
  }
  store.save({"bob", ""});  // an empty password is a present entry
  EXPECT_EQ(store.load(), (Credentials{"bob", ""}));
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(store.loadProxyPassword(), "proxy-secret");
  store.saveProxyPassword("");
  EXPECT_EQ(store.loadProxyPassword(), std::nullopt);
  secrets.remove("proxyPassword");  // deleting what is gone is no error
}

TEST_F(SecretServiceLive, AUserNameAloneLoadsAsNone) {
  SecretServiceStore secrets;
  CredentialsStore store(secrets);
  store.clear();
  secrets.write("username", "ana");
  EXPECT_EQ(secrets.read("username"), "ana");
  EXPECT_EQ(store.load(), std::nullopt);
  store.clear();
}

// The schema the store used through libsecret: items it wrote must read
// back, and items the store writes must be the same items to libsecret, so
// that a stored sign-in survives an upgrade (and a downgrade).
const SecretSchema* libsecretSchema() {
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

std::optional<std::string> libsecretRead(const char* key) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(libsecretSchema(), nullptr, &error, "key", key, nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

TEST_F(SecretServiceLive, ItemsLibsecretWroteReadBackAndTheReverse) {
  SecretServiceStore secrets;
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(libsecretSchema(), SECRET_COLLECTION_DEFAULT, "Quillbarrow password",
                                         "written by libsecret p\xc3\xa4ss", nullptr, &error, "key",
                                         "password", nullptr))
      << error->message;
  EXPECT_EQ(secrets.read("password"), "written by libsecret p\xc3\xa4ss");

  // Replaces libsecret's item in place: one item, as libsecret writes it.
  const std::string longer(3000, 'x');
  secrets.write("password", longer);
  EXPECT_EQ(libsecretRead("password"), longer);
  secrets.write("password", "written by the store \"q\"");
  EXPECT_EQ(libsecretRead("password"), "written by the store \"q\"");
  GHashTable* query = secret_attributes_build(libsecretSchema(), "key", "password", nullptr);
  GList* items = secret_service_search_sync(
      nullptr, libsecretSchema(), query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(query);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, "Quillbarrow password");
  g_free(label);
  GHashTable* attributes = secret_item_get_attributes(item);
  EXPECT_EQ(g_hash_table_size(attributes), 2u);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes, "key")), "password");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema")),
               "net.quillbarrow.Secret");
  g_hash_table_unref(attributes);
  SecretValue* value = secret_item_get_secret(item);
  ASSERT_TRUE(value);
  EXPECT_STREQ(secret_value_get_content_type(value), "text/plain");
  secret_value_unref(value);
  g_list_free_full(items, g_object_unref);

  secrets.remove("password");
  EXPECT_EQ(libsecretRead("password"), std::nullopt);
  ASSERT_TRUE(secret_password_store_sync(libsecretSchema(), SECRET_COLLECTION_DEFAULT, "Quillbarrow password",
                                         "again", nullptr, &error, "key", "password", nullptr));
  secrets.remove("password");
  EXPECT_EQ(libsecretRead("password"), std::nullopt);
  EXPECT_EQ(secrets.read("password"), std::nullopt);
}

TEST_F(SecretServiceLive, ALockedCollectionFailsWithinTheLimit) {
  SecretServiceStore secrets({.limit = 1500ms});
  secrets.write("proxyPassword", "kept");
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service);
  GList* collections = secret_service_get_collections(service);
  ASSERT_TRUE(collections);
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1);
  // Unlocking would need a prompt, and no prompter runs on this bus.
  const auto started = Clock::now();
  try {
    secrets.write("username", "ana");
    secrets.read("proxyPassword");
    ADD_FAILURE() << "no error";
  } catch (const SecureStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::locked) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("Secret Service collection is locked", 0), 0u) << e.what();
  }
  EXPECT_LT(Clock::now() - started, 4s);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

// Every operation fails with the given kind, each well within the store's
// 5 s limit.
void expectEveryCallFails(SecretServiceStore& secrets, Kind kind, std::chrono::milliseconds within) {
  const std::function<void()> calls[] = {[&] { secrets.read("username"); },
                                         [&] { secrets.write("username", "x"); },
                                         [&] { secrets.remove("username"); }};
  for (const auto& call : calls) {
    const auto started = Clock::now();
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const SecureStoreError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_NE(std::string(e.what()).find("Secret Service"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("\"x\""), std::string::npos);
    }
    EXPECT_LT(Clock::now() - started, within);
  }
}

TEST(SecretServiceAbsent, ABusWithoutTheServiceFailsAtOnceAsUnavailable) {
  if (!secretSuiteEnabled("Absent")) GTEST_SKIP() << "runs only on its private bus";
  ASSERT_FALSE(nameHasOwner("org.freedesktop.secrets"));
  SecretServiceStore secrets;
  expectEveryCallFails(secrets, Kind::unavailable, 3s);
}

TEST(SecretServiceNoBus, NoSessionBusFailsAtOnceAsUnavailable) {
  if (!secretSuiteEnabled("NoBus")) GTEST_SKIP() << "runs only from its CTest entry";
  SecretServiceStore secrets;
  expectEveryCallFails(secrets, Kind::unavailable, 3s);
}

// Owns the Secret Service's name and never answers: every call to it stays
// without a reply, as with a service that hangs.
GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// A connection of its own to the session bus (not the process's shared one,
// which the store uses).
GDBusConnection* privateBusConnection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_error_free(error);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) g_error_free(error);
  return connection;
}

bool takeSecretsName(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return nameHasOwner("org.freedesktop.secrets");
}

// Owns the Secret Service's name and swallows every call, until it goes.
class HungService {
 public:
  HungService() : _connection(privateBusConnection()) {
    if (!_connection) return;
    g_dbus_connection_add_filter(_connection, &swallowCalls, nullptr, nullptr);
    _owned = takeSecretsName(_connection);
  }
  ~HungService() {
    if (_connection) g_object_unref(_connection);
  }
  bool owned() const noexcept { return _owned; }

 private:
  GDBusConnection* _connection;
  bool _owned = false;
};

TEST(SecretServiceHung, AServiceThatNeverAnswersTimesOutWithinTheLimit) {
  if (!secretSuiteEnabled("Hung")) GTEST_SKIP() << "runs only on its private bus";
  HungService squatter;
  ASSERT_TRUE(squatter.owned());

  SecretServiceStore secrets({.limit = 700ms});
  const auto started = Clock::now();
  try {
    secrets.read("username");
    ADD_FAILURE() << "no error";
  } catch (const SecureStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::timedOut) << e.what();
    EXPECT_STREQ(e.what(), "Secret Service did not answer in time");
  }
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 4s);  // the limit, and slack for a loaded machine
}

// The outcome of one asynchronous call run on a loop.
struct AsyncOutcome {
  std::optional<std::string> value;
  std::optional<Kind> error;
  std::string what;
  bool done = false;
};

boost::asio::awaitable<void> readInto(SecretServiceStore& secrets, std::string key, AsyncOutcome& out) {
  try {
    out.value = co_await secrets.readAsync(std::move(key));
  } catch (const SecureStoreError& e) {
    out.error = e.kind();
    out.what = e.what();
  }
  out.done = true;
}

// While a call waits for a service that never answers, the loop that awaits
// it goes on: its timers fire, and the call still ends by its limit.
TEST(SecretServiceHung, TheLoopRunsWhileACallWaits) {
  if (!secretSuiteEnabled("Hung")) GTEST_SKIP() << "runs only on its private bus";
  HungService squatter;
  ASSERT_TRUE(squatter.owned());
  SecretServiceStore secrets({.limit = 1500ms});
  boost::asio::io_context loop;
  AsyncOutcome outcome;
  boost::asio::co_spawn(loop, readInto(secrets, "username", outcome), boost::asio::detached);
  int ticks = 0;
  int ticksWhileWaiting = 0;
  boost::asio::steady_timer timer(loop);
  std::function<void()> tick = [&] {
    timer.expires_after(20ms);
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ++ticks;
      if (!outcome.done) ticksWhileWaiting = ticks;
      if (!outcome.done || ticks < ticksWhileWaiting + 2) tick();
    });
  };
  tick();
  const auto started = Clock::now();
  loop.run_for(10s);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, Kind::timedOut) << outcome.what;
  EXPECT_GE(Clock::now() - started, 1400ms);
  // A loop held by the call would tick once at most in that time; a loaded
  // machine may skip some of the 70 ticks.
  EXPECT_GE(ticksWhileWaiting, 10);
}

// One worker, a bounded queue: calls beyond it fail at once as busy rather
// than piling up behind a hung service; the others end by their limit.
TEST(SecretServiceHung, CallsBeyondTheQueueFailAtOnce) {
  if (!secretSuiteEnabled("Hung")) GTEST_SKIP() << "runs only on its private bus";
  HungService squatter;
  ASSERT_TRUE(squatter.owned());
  SecretServiceStore secrets({.limit = 200ms});
  boost::asio::io_context loop;
  constexpr std::size_t kCalls = SecretServiceStore::kMaxQueued + 3;
  std::vector<AsyncOutcome> outcomes(kCalls);
  for (auto& outcome : outcomes)
    boost::asio::co_spawn(loop, readInto(secrets, "username", outcome), boost::asio::detached);
  // The calls are queued in the first loop steps; the refused ones end there.
  loop.run_for(50ms);
  std::size_t busy = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.done) {
      EXPECT_EQ(outcome.error, Kind::failed);
      EXPECT_EQ(outcome.what, "Secret Service busy: too many calls waiting");
      ++busy;
    }
  }
  EXPECT_GE(busy, 2u);
  EXPECT_LE(busy, 3u);
  loop.run_for(30s);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.done);
    EXPECT_TRUE(outcome.error == Kind::timedOut || outcome.error == Kind::failed) << outcome.what;
  }
}

// ---- a Secret Service stand-in whose collection is locked -------------------
//
// Enough of the Secret Service for a look-up to find its item locked and
// ask to unlock it: the unlock opens a prompt, which the stand-in completes
// as dismissed after a while (as a person who closes the dialog), or never.

constexpr const char* kStandInXml = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>)";

constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/p1";

class LockedService {
 public:
  // `dismissAfter`: when the prompt completes as dismissed; none: never.
  explicit LockedService(std::optional<std::chrono::milliseconds> dismissAfter)
      : _dismissAfter(dismissAfter) {
    // libsecret keeps the service it met last, by its unique name: an
    // earlier stand-in of this process is gone.
    secret_service_disconnect();
    _thread = std::thread([this] { _run(); });
    const auto until = Clock::now() + 10s;
    while (!_ready.load() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  ~LockedService() {
    g_main_loop_quit(_loop);
    _thread.join();
  }
  bool owned() const noexcept { return _owned.load(); }
  int prompts() const noexcept { return _prompts.load(); }

 private:
  void _run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    _loop = g_main_loop_new(context, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kStandInXml, nullptr);
    GDBusConnection* connection = privateBusConnection();
    static const GDBusInterfaceVTable vtable = {&LockedService::_call, nullptr, nullptr, {}};
    if (connection && node) {
      g_dbus_connection_register_object(connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_connection_register_object(connection, kPromptPath, node->interfaces[1], &vtable, this, nullptr,
                                        nullptr);
      _connection = connection;
      _owned = takeSecretsName(connection);
    }
    _ready = true;
    g_main_loop_run(_loop);
    if (connection) g_object_unref(connection);
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(_loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static gboolean _complete(gpointer self) {
    auto* service = static_cast<LockedService*>(self);
    g_dbus_connection_emit_signal(service->_connection, nullptr, kPromptPath, "org.freedesktop.Secret.Prompt",
                                  "Completed", g_variant_new("(bv)", TRUE, g_variant_new_objv(nullptr, 0)),
                                  nullptr);
    return G_SOURCE_REMOVE;
  }

  static void _call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<LockedService*>(self);
    const std::string name(method);
    if (name == "OpenSession") {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(parameters, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      if (std::string(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "plain only");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
    } else if (name == "SearchItems") {
      const gchar* none[] = {nullptr};
      const gchar* locked[] = {kItemPath, nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^ao^ao)", none, locked));
    } else if (name == "Unlock") {
      const gchar* none[] = {nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^aoo)", none, kPromptPath));
    } else if (name == "Prompt") {
      ++service->_prompts;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (service->_dismissAfter) {
        GSource* later = g_timeout_source_new(static_cast<guint>(service->_dismissAfter->count()));
        g_source_set_callback(later, &LockedService::_complete, service, nullptr);
        g_source_attach(later, g_main_context_get_thread_default());
        g_source_unref(later);
      }
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::optional<std::chrono::milliseconds> _dismissAfter;
  std::thread _thread;
  GMainLoop* _loop = nullptr;
  GDBusConnection* _connection = nullptr;
  std::atomic<bool> _ready{false};
  std::atomic<bool> _owned{false};
  std::atomic<int> _prompts{0};
};

// An open unlock prompt is not cut off at the store's limit: the person gets
// the prompt's time. Dismissing it leaves the collection locked, and the
// read fails as locked: never as "no such entry", which would sign out.
TEST(SecretServicePrompt, ADismissedPromptIsLockedAfterThePersonsTime) {
  if (!secretSuiteEnabled("Prompt")) GTEST_SKIP() << "runs only on its private bus";
  // By default a person gets minutes, not seconds.
  EXPECT_GE(SecretServiceStore::Options{}.promptLimit, std::chrono::minutes(2));
  // The plain limit leaves a loaded, sanitized run time to reach the prompt;
  // the person takes twice as long.
  LockedService service(4000ms);
  ASSERT_TRUE(service.owned());
  SecretServiceStore secrets({.limit = 2000ms, .promptLimit = 20s});
  boost::asio::io_context loop;
  AsyncOutcome outcome;
  boost::asio::co_spawn(loop, readInto(secrets, "username", outcome), boost::asio::detached);
  const auto started = Clock::now();
  loop.run_for(25s);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(service.prompts(), 1);
  EXPECT_EQ(outcome.value, std::nullopt);
  EXPECT_EQ(outcome.error, Kind::locked) << outcome.what;
  EXPECT_GE(took, 3900ms);  // well past the 2 s limit
  EXPECT_LT(took, 15s);
}

// A prompt nobody answers ends at the prompt's limit, as timed out.
TEST(SecretServicePrompt, APromptNobodyAnswersEndsAtThePromptLimit) {
  if (!secretSuiteEnabled("Prompt")) GTEST_SKIP() << "runs only on its private bus";
  LockedService service(std::nullopt);
  ASSERT_TRUE(service.owned());
  SecretServiceStore secrets({.limit = 2000ms, .promptLimit = 5000ms});
  const auto started = Clock::now();
  try {
    secrets.read("username");
    ADD_FAILURE() << "no error";
  } catch (const SecureStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::timedOut) << e.what();
  }
  const auto took = Clock::now() - started;
  EXPECT_EQ(service.prompts(), 1);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 12s);
}

// ---- a Secret Service stand-in that answers what its script says ---------
//
// Answers each call with whatever the script gives, of any shape (the bus
// checks nothing of it), or with an error when it gives none: a peer gone
// wrong, or one that lies. It notes what it was asked. A stand-in that keeps
// a secret speaks the transfer for real: it opens sessions by the exchange,
// answers GetSecrets with what it keeps sealed, and keeps what CreateItem
// sends (then answers as its script says).

constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";

// Whose forged Completed the prompt gets besides the service's own.
enum class Forge { none, broadcast, unicast };

using Bytes = std::vector<unsigned char>;

// The service's half of the transfer: the 1024-bit group's exchange, the
// shared secret through HKDF-SHA256 to an AES-128-CBC key.
struct Transfer {
  std::array<unsigned char, 16> key{};

  // Their half in, ours out; empty when their half is no good.
  Bytes exchange(const Bytes& theirs) {
    Bytes ours(128);
    BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* own = BN_new();
    BIGNUM* generator = BN_new();
    BIGNUM* half = BN_new();
    BIGNUM* other = BN_bin2bn(theirs.data(), static_cast<int>(theirs.size()), nullptr);
    BIGNUM* shared = BN_new();
    BN_CTX* context = BN_CTX_new();
    std::array<unsigned char, 128> sharedBytes{};
    std::size_t length = key.size();
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    const bool ok = BN_rand(own, 256, 0, 0) == 1 && BN_set_word(generator, 2) == 1 &&
                    BN_mod_exp(half, generator, own, prime, context) == 1 &&
                    BN_bn2binpad(half, ours.data(), 128) == 128 &&
                    BN_mod_exp(shared, other, own, prime, context) == 1 &&
                    BN_bn2binpad(shared, sharedBytes.data(), 128) == 128 && EVP_PKEY_derive_init(kdf) == 1 &&
                    EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(kdf, sharedBytes.data(), 128) == 1 &&
                    EVP_PKEY_derive(kdf, key.data(), &length) == 1;
    EVP_PKEY_CTX_free(kdf);
    BN_CTX_free(context);
    for (BIGNUM* n : {prime, own, generator, half, other, shared}) BN_free(n);
    if (!ok) ours.clear();
    return ours;
  }

  Bytes cipher(bool encrypt, const Bytes& iv, const Bytes& in) const {
    Bytes out(in.size() + 16);
    int written = 0;
    int last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const bool ok =
        iv.size() == 16 &&
        EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(context, out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(context, out.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return {};
    out.resize(static_cast<std::size_t>(written + last));
    return out;
  }
};

struct ScriptState {
  std::function<GVariant*(const std::string& member)> answer;
  // The body of the Completed the service sends once asked to prompt; none:
  // the prompt never ends.
  std::function<GVariant*()> completion;
  Forge forge = Forge::none;
  GDBusConnection* forger = nullptr;  // another peer, for signals that are not the service's
  std::mutex mutex;
  std::vector<std::string> calls;   // "Member", "OpenSession algorithm"
  std::optional<std::string> kept;  // the secret kept, when the stand-in keeps one
  Transfer transfer;
};

Bytes bytesIn(GVariant* value) {
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(value, &size, 1));
  return {data, data + size};
}

GVariant* bytesOf(const Bytes& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// A secret as GetSecrets answers it, for the session and item given.
GVariant* secretsAnswer(const char* session, Bytes iv, Bytes sealed) {
  GVariantBuilder secrets;
  g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
  g_variant_builder_add(&secrets, "{o(o@ay@ays)}", kItemPath, session, bytesOf(iv), bytesOf(sealed),
                        "text/plain");
  return g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets));
}

// What a stand-in that keeps a secret answers itself, under the state's lock;
// none: the script answers.
GVariant* answerAsKeeper(ScriptState& state, const std::string& member, GVariant* body) {
  if (!state.kept) return nullptr;
  if (member == "OpenSession" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sv)"))) {
    GVariant* input = g_variant_get_child_value(body, 1);
    GVariant* half = g_variant_get_variant(input);
    const Bytes ours = state.transfer.exchange(bytesIn(half));
    g_variant_unref(half);
    g_variant_unref(input);
    return ours.empty() ? nullptr
                        : g_variant_new("(@vo)", g_variant_new_variant(bytesOf(ours)), kSessionPath);
  }
  if (member == "GetSecrets") {
    const Bytes iv(16, 7);
    return secretsAnswer(kSessionPath, iv,
                         state.transfer.cipher(true, iv, Bytes(state.kept->begin(), state.kept->end())));
  }
  if (member == "CreateItem" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv}(oayays)b)"))) {
    GVariant* secret = g_variant_get_child_value(body, 1);
    GVariant* iv = g_variant_get_child_value(secret, 1);
    GVariant* sealed = g_variant_get_child_value(secret, 2);
    const Bytes plain = state.transfer.cipher(false, bytesIn(iv), bytesIn(sealed));
    state.kept = std::string(plain.begin(), plain.end());
    for (GVariant* v : {secret, iv, sealed}) g_variant_unref(v);
  }
  return nullptr;
}

GDBusMessage* answerByScript(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                             gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto& state = **static_cast<std::shared_ptr<ScriptState>*>(data);
  std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  std::string noted = member;
  GVariant* body = g_dbus_message_get_body(message);
  if (member == "OpenSession" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sv)"))) {
    const gchar* algorithm = nullptr;
    g_variant_get_child(body, 0, "&s", &algorithm);
    noted += std::string(" ") + algorithm;
  }
  GVariant* answer = nullptr;
  {
    std::lock_guard lock(state.mutex);
    state.calls.push_back(noted);
    answer = answerAsKeeper(state, member, body);
  }
  if (!answer) answer = state.answer(member);
  GDBusMessage* reply = answer ? g_dbus_message_new_method_reply(message)
                               : g_dbus_message_new_method_error(
                                     message, "org.freedesktop.DBus.Error.NotSupported", "%s", "not here");
  if (answer) g_dbus_message_set_body(reply, answer);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  if (member == "Prompt" && state.forger) {
    // Another peer says the prompt completed and unlocked the item: to
    // every peer, or to the caller alone.
    const gchar* item[] = {kItemPath, nullptr};
    g_dbus_connection_emit_signal(
        state.forger, state.forge == Forge::unicast ? g_dbus_message_get_sender(message) : nullptr,
        g_dbus_message_get_path(message), "org.freedesktop.Secret.Prompt", "Completed",
        g_variant_new("(bv)", FALSE, g_variant_new_objv(item, -1)), nullptr);
  }
  if (member == "Prompt" && state.completion) {
    if (GVariant* completed = state.completion())
      g_dbus_connection_emit_signal(connection, nullptr, g_dbus_message_get_path(message),
                                    "org.freedesktop.Secret.Prompt", "Completed", completed, nullptr);
  }
  g_object_unref(message);
  return nullptr;
}

class ScriptedService {
 public:
  explicit ScriptedService(std::function<GVariant*(const std::string&)> answer, Forge forge = Forge::none,
                           std::function<GVariant*()> completion = {}, std::optional<std::string> kept = {})
      : _state(std::make_shared<ScriptState>()), _connection(privateBusConnection()) {
    _state->answer = std::move(answer);
    _state->completion = std::move(completion);
    _state->kept = std::move(kept);
    _state->forge = forge;
    if (forge != Forge::none) _state->forger = privateBusConnection();
    if (!_connection) return;
    // The filter runs on GDBus's thread: it holds the state as long as it may run.
    g_dbus_connection_add_filter(
        _connection, &answerByScript, new std::shared_ptr<ScriptState>(_state),
        [](gpointer held) { delete static_cast<std::shared_ptr<ScriptState>*>(held); });
    _owned = takeSecretsName(_connection);
  }
  ~ScriptedService() {
    vanish();
    if (_state->forger) g_object_unref(_state->forger);
  }
  bool owned() const noexcept { return _owned; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(_state->mutex);
    return _state->calls;
  }
  std::optional<std::string> kept() const {
    std::lock_guard lock(_state->mutex);
    return _state->kept;
  }
  // Leaves the bus, as a daemon that dies: its names go with it.
  void vanish() {
    if (!_connection) return;
    g_dbus_connection_close_sync(_connection, nullptr, nullptr);
    g_object_unref(_connection);
    _connection = nullptr;
  }

 private:
  std::shared_ptr<ScriptState> _state;
  GDBusConnection* _connection;
  bool _owned = false;
};

// A service that finds one unlocked item and opens a session with a valid
// half of the exchange: the base every junk case changes one answer of.
GVariant* wellFormed(const std::string& member) {
  if (member == "SearchItems") {
    const gchar* found[] = {kItemPath, nullptr};
    const gchar* none[] = {nullptr};
    return g_variant_new("(^ao^ao)", found, none);
  }
  if (member == "OpenSession")
    return g_variant_new("(vo)", bytesOf(std::vector<unsigned char>(128, 0x5a)), kSessionPath);
  if (member == "GetSecrets")
    return secretsAnswer(kSessionPath, std::vector<unsigned char>(16, 1), std::vector<unsigned char>(16, 2));
  // A write's: the default collection, unlocked, takes the item at once.
  if (member == "ReadAlias") return g_variant_new("(o)", kCollectionPath);
  if (member == "Unlock") {
    const gchar* unlocked[] = {kCollectionPath, kItemPath, nullptr};
    return g_variant_new("(^aoo)", unlocked, "/");
  }
  if (member == "CreateItem") return g_variant_new("(oo)", kItemPath, "/");
  if (member == "Delete") return g_variant_new("(o)", "/");
  return g_variant_new("()");
}

// Answers of the wrong shape or out of bounds, each from one call of the
// read: an error by kind, never a crash, a wrong value or the plain transfer.
TEST(SecretServiceJunk, AnswersOfTheWrongShapeAreErrors) {
  if (!secretSuiteEnabled("Junk")) GTEST_SKIP() << "runs only on its private bus";
  const std::vector<unsigned char> keyOfOne{1};
  const struct {
    const char* name;
    const char* member;  // the call whose answer is junk
    std::function<GVariant*()> answer;
    Kind kind;
  } cases[] = {
      {"a search answered with text", "SearchItems", [] { return g_variant_new("(s)", "items"); },
       Kind::failed},
      {"a search answered with strings", "SearchItems",
       [] {
         const gchar* found[] = {"/x", nullptr};
         return g_variant_new("(^as^as)", found, found);
       },
       Kind::failed},
      {"a search answered with nothing", "SearchItems", [] { return g_variant_new("()"); }, Kind::failed},
      {"the exchange answered as text", "OpenSession",
       [] { return g_variant_new("(vo)", g_variant_new_string("key"), kSessionPath); }, Kind::failed},
      {"a public key of 1", "OpenSession",
       [&] { return g_variant_new("(vo)", bytesOf(keyOfOne), kSessionPath); }, Kind::failed},
      {"an empty public key", "OpenSession", [] { return g_variant_new("(vo)", bytesOf({}), kSessionPath); },
       Kind::failed},
      {"a public key longer than the group", "OpenSession",
       [] { return g_variant_new("(vo)", bytesOf(std::vector<unsigned char>(129, 0x5a)), kSessionPath); },
       Kind::failed},
      {"the plain transfer only", "OpenSession", [] { return static_cast<GVariant*>(nullptr); },
       Kind::unavailable},
      {"an IV of 3 bytes", "GetSecrets",
       [] {
         return secretsAnswer(kSessionPath, {1, 2, 3}, std::vector<unsigned char>(16, 2));
       },
       Kind::failed},
      {"a secret that is not whole blocks", "GetSecrets",
       [] {
         return secretsAnswer(kSessionPath, std::vector<unsigned char>(16, 1),
                              std::vector<unsigned char>(17, 2));
       },
       Kind::failed},
      {"a secret far too long", "GetSecrets",
       [] {
         return secretsAnswer(kSessionPath, std::vector<unsigned char>(16, 1),
                              std::vector<unsigned char>(200 * 1024, 2));
       },
       Kind::failed},
      {"the secret of another session", "GetSecrets",
       [] {
         return secretsAnswer("/org/freedesktop/secrets/session/other", std::vector<unsigned char>(16, 1),
                              std::vector<unsigned char>(16, 2));
       },
       Kind::failed},
      {"secrets answered as text", "GetSecrets", [] { return g_variant_new("(a{ss})", nullptr); },
       Kind::failed},
      {"no secret for the item", "GetSecrets", [] { return g_variant_new("(a{o(oayays)})", nullptr); },
       Kind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(
        [&](const std::string& member) { return member == c.member ? c.answer() : wellFormed(member); });
    ASSERT_TRUE(service.owned());
    SecretServiceStore secrets({.limit = 3000ms});
    try {
      const auto value = secrets.read("username");
      ADD_FAILURE() << "read " << (value ? *value : "nothing");
    } catch (const SecureStoreError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    const auto calls = service.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&](const std::string& call) { return call.rfind(c.member, 0) == 0; }))
        << "never reached " << c.member << " (" << ::testing::PrintToString(calls) << ")";
    for (const auto& call : calls) EXPECT_NE(call, "OpenSession plain");
  }
}

// The end of a prompt counts only from the service itself: another peer of
// the bus saying it was unlocked is not heard, whether it says so to every
// peer or to the store's connection alone, and the read ends at the prompt's
// limit without asking for the secret.
TEST(SecretServiceJunk, APromptsEndFromAnotherPeerIsNotHeard) {
  if (!secretSuiteEnabled("Junk")) GTEST_SKIP() << "runs only on its private bus";
  for (const Forge forge : {Forge::broadcast, Forge::unicast}) {
    SCOPED_TRACE(forge == Forge::broadcast ? "to every peer" : "to the store alone");
    ScriptedService service(
        [](const std::string& member) -> GVariant* {
          const gchar* item[] = {kItemPath, nullptr};
          const gchar* none[] = {nullptr};
          if (member == "SearchItems") return g_variant_new("(^ao^ao)", none, item);
          if (member == "Unlock") return g_variant_new("(^aoo)", none, kPromptPath);
          return wellFormed(member);
        },
        forge);
    ASSERT_TRUE(service.owned());
    SecretServiceStore secrets({.limit = 1000ms, .promptLimit = 2500ms});
    const auto started = Clock::now();
    try {
      secrets.read("username");
      ADD_FAILURE() << "no error";
    } catch (const SecureStoreError& e) {
      EXPECT_EQ(e.kind(), Kind::timedOut) << e.what();
    }
    EXPECT_GE(Clock::now() - started, 2400ms);
    const auto calls = service.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Prompt"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "GetSecrets"), calls.end());
  }
}

// The prompts of a read, a write and a remove, as a person answers them, over
// a stand-in that keeps the secret and speaks the transfer: a completed
// prompt lets the call go on to its end, a dismissed one fails it as locked
// before it changes anything, and a write succeeds only once an item was made.
TEST(SecretServiceJunk, PromptsOfEachCallAreFollowedToTheirEnd) {
  if (!secretSuiteEnabled("Junk")) GTEST_SKIP() << "runs only on its private bus";
  enum class Call { read, write, remove };
  using Answers = std::map<std::string, std::function<GVariant*()>>;
  const auto lockedItem = [] {
    const gchar* item[] = {kItemPath, nullptr};
    const gchar* none[] = {nullptr};
    return g_variant_new("(^ao^ao)", none, item);
  };
  const auto unlockByPrompt = [] {
    const gchar* none[] = {nullptr};
    return g_variant_new("(^aoo)", none, kPromptPath);
  };
  // The Completed a prompt sends: dismissed or not, and its result.
  const auto completed = [](bool dismissed, std::function<GVariant*()> result) -> std::function<GVariant*()> {
    return [dismissed, result] { return g_variant_new("(bv)", dismissed, result()); };
  };
  const auto path = [](const char* object) -> std::function<GVariant*()> {
    return [object] { return g_variant_new_object_path(object); };
  };
  const auto unlocked = [] {
    const gchar* item[] = {kItemPath, nullptr};
    return g_variant_new_objv(item, -1);
  };
  const struct {
    const char* name;
    Call call;
    Answers answers;  // beyond a well-formed service's
    std::function<GVariant*()> completion;
    std::optional<Kind> error;  // none: the call succeeds
    const char* reaches;        // a call the store must have made
    const char* stopsBefore;    // one it must not have made, or null
  } cases[] = {
      {"a locked item unlocked at the prompt is read",
       Call::read,
       {{"SearchItems", lockedItem}, {"Unlock", unlockByPrompt}},
       completed(false, unlocked),
       std::nullopt,
       "GetSecrets",
       nullptr},
      {"a default collection made at a prompt takes the item",
       Call::write,
       {{"ReadAlias", [] { return g_variant_new("(o)", "/"); }},
        {"CreateCollection", [] { return g_variant_new("(oo)", "/", kPromptPath); }}},
       completed(false, path(kCollectionPath)),
       std::nullopt,
       "CreateItem",
       nullptr},
      {"a default collection's prompt dismissed",
       Call::write,
       {{"ReadAlias", [] { return g_variant_new("(o)", "/"); }},
        {"CreateCollection", [] { return g_variant_new("(oo)", "/", kPromptPath); }}},
       completed(true, path("/")),
       Kind::locked,
       "Prompt",
       "CreateItem"},
      {"an item made at a prompt",
       Call::write,
       {{"CreateItem", [] { return g_variant_new("(oo)", "/", kPromptPath); }}},
       completed(false, path(kItemPath)),
       std::nullopt,
       "Prompt",
       nullptr},
      {"an item's prompt dismissed",
       Call::write,
       {{"CreateItem", [] { return g_variant_new("(oo)", "/", kPromptPath); }}},
       completed(true, path("/")),
       Kind::locked,
       "Prompt",
       nullptr},
      {"no item and no prompt",
       Call::write,
       {{"CreateItem", [] { return g_variant_new("(oo)", "/", "/"); }}},
       nullptr,
       Kind::failed,
       "CreateItem",
       "Prompt"},
      {"an item's prompt completed naming no item",
       Call::write,
       {{"CreateItem", [] { return g_variant_new("(oo)", "/", kPromptPath); }}},
       completed(false, path("/")),
       Kind::failed,
       "Prompt",
       nullptr},
      {"an item's prompt completed with text",
       Call::write,
       {{"CreateItem", [] { return g_variant_new("(oo)", "/", kPromptPath); }}},
       completed(false, [] { return g_variant_new_string(kItemPath); }),
       Kind::failed,
       "Prompt",
       nullptr},
      {"a locked item unlocked at the prompt is deleted",
       Call::remove,
       {{"SearchItems", lockedItem}, {"Unlock", unlockByPrompt}},
       completed(false, unlocked),
       std::nullopt,
       "Delete",
       nullptr},
      {"a locked item's prompt dismissed is not deleted",
       Call::remove,
       {{"SearchItems", lockedItem}, {"Unlock", unlockByPrompt}},
       completed(true, [] { return g_variant_new_objv(nullptr, 0); }),
       Kind::locked,
       "Prompt",
       "Delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(
        [&](const std::string& member) {
          const auto own = c.answers.find(member);
          return own != c.answers.end() ? own->second() : wellFormed(member);
        },
        Forge::none, c.completion, "kept p\xc3\xa4ss");
    ASSERT_TRUE(service.owned());
    SecretServiceStore secrets({.limit = 3000ms, .promptLimit = 6000ms});
    std::optional<std::string> read;
    try {
      if (c.call == Call::read) read = secrets.read("password");
      if (c.call == Call::write) secrets.write("password", "new p\xc3\xa4ss");
      if (c.call == Call::remove) secrets.remove("password");
      EXPECT_EQ(c.error, std::nullopt) << "no error";
    } catch (const SecureStoreError& e) {
      EXPECT_EQ(e.kind(), c.error) << e.what();
    }
    if (c.call == Call::read && !c.error) {
      EXPECT_EQ(read, "kept p\xc3\xa4ss");
    }
    if (c.call == Call::write && !c.error) {
      EXPECT_EQ(service.kept(), "new p\xc3\xa4ss");
    }
    const auto calls = service.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.reaches), calls.end())
        << ::testing::PrintToString(calls);
    if (c.stopsBefore) {
      EXPECT_EQ(std::find(calls.begin(), calls.end(), c.stopsBefore), calls.end())
          << ::testing::PrintToString(calls);
    }
  }
}

// A service that leaves the bus while its prompt is open (the keyring daemon
// died) ends the call at once as unavailable: no Completed will come, and the
// person is not kept waiting for the prompt's limit.
TEST(SecretServiceJunk, AServiceGoneDuringAPromptEndsTheCallAtOnce) {
  if (!secretSuiteEnabled("Junk")) GTEST_SKIP() << "runs only on its private bus";
  ScriptedService service([](const std::string& member) -> GVariant* {
    const gchar* item[] = {kItemPath, nullptr};
    const gchar* none[] = {nullptr};
    if (member == "SearchItems") return g_variant_new("(^ao^ao)", none, item);
    if (member == "Unlock") return g_variant_new("(^aoo)", none, kPromptPath);
    return wellFormed(member);
  });
  ASSERT_TRUE(service.owned());
  SecretServiceStore secrets({.limit = 3000ms, .promptLimit = 30s});
  boost::asio::io_context loop;
  AsyncOutcome outcome;
  boost::asio::co_spawn(loop, readInto(secrets, "username", outcome), boost::asio::detached);
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const auto calls = service.calls();
    if (std::find(calls.begin(), calls.end(), "Prompt") != calls.end()) break;
    loop.run_for(10ms);
  }
  const auto gone = Clock::now();
  service.vanish();
  loop.run_for(20s);
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, Kind::unavailable) << outcome.what;
  EXPECT_LT(Clock::now() - gone, 5s);
}

}  // namespace
}  // namespace qb
