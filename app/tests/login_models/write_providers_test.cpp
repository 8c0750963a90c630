// The account write providers: one write client of the app's distribution,
// and the manual proxy read afresh on every call.

#include "app/account/write_providers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qb_core/settings/secure_store.hpp"

namespace qb::app {
namespace {

// Drives the coroutine on a context of its own. run() returns once the coroutine has finished, so
// get() has its result ready and rethrows anything it threw.
std::optional<ProxyConfig> proxyNow(const WriteProxy& proxy) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, proxy(), boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST(WriteProviders, TheProxyIsReadOnEveryCall) {
  auto prefs = std::make_shared<MemoryPreferences>();
  auto settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
  auto secrets = std::make_shared<MemorySecureStore>();
  auto credentials = std::make_shared<CredentialsStore>(*secrets);
  // Built once, while nothing is stored. The different answers below can therefore only come from
  // reading the stores again on each call.
  WriteProxy proxy = makeWriteProxy(settings, credentials);
  EXPECT_FALSE(proxyNow(proxy));

  auto stored = settings->load();
  // The blanks around the stored text must not end up in the host or break the port.
  stored.proxyHostPort = " proxy.test:3128 ";
  stored.proxyUser = "bob";
  settings->save(stored);
  credentials->saveProxyPassword("pw");
  auto p = proxyNow(proxy);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host(), "proxy.test");
  EXPECT_EQ(p->port(), 3128);
  EXPECT_EQ(p->username(), "bob");
  EXPECT_EQ(p->password(), "pw");

  // Text that is not host:port counts as no proxy and raises no error, even though a user name and
  // password are still stored.
  stored.proxyHostPort = "not a proxy";
  settings->save(stored);
  EXPECT_FALSE(proxyNow(proxy));
}

TEST(WriteProviders, TheWriteClientIsTheWebsitesOverTheDeviceFacts) {
  // No request is sent; the cast only checks which concrete client the factory picks.
  auto api = makeAccountWriteApi(DeviceInfo{}, nullptr);
  ASSERT_TRUE(api);
  EXPECT_NE(dynamic_cast<HttpAccountWriteApi*>(api.get()), nullptr);
}

}  // namespace
}  // namespace qb::app
