#include "qb_secret/secret_service_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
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

TEST(SecretServiceHung, AServiceThatNeverAnswersTimesOutWithinTheLimit) {
  if (!secretSuiteEnabled("Hung")) GTEST_SKIP() << "runs only on its private bus";
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(address);
  GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_TRUE(squatter);
  g_dbus_connection_add_filter(squatter, &swallowCalls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  ASSERT_TRUE(reply);
  g_variant_unref(reply);
  ASSERT_TRUE(nameHasOwner("org.freedesktop.secrets"));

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
  g_object_unref(squatter);
}

}  // namespace
}  // namespace qb
