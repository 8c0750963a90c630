#include "qb_core/settings/credentials_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qb {
namespace {

TEST(CredentialsStore, PairsRoundTripAndHalfPairsLoadAsNone) {
  MemorySecureStore secrets;
  CredentialsStore store(secrets);
  EXPECT_EQ(store.load(), std::nullopt);
  secrets.write("username", "ana");
  EXPECT_EQ(store.load(), std::nullopt);  // a user name alone
  store.save({"ana", ""});
  EXPECT_EQ(store.load(), (Credentials{"ana", ""}));  // an empty text is present
  store.save({"bob", "s3cret"});
  EXPECT_EQ(store.load(), (Credentials{"bob", "s3cret"}));
}

TEST(CredentialsStore, ProxyPasswordLivesApart) {
  MemorySecureStore secrets;
  CredentialsStore store(secrets);
  store.save({"ana", "pw"});
  store.saveProxyPassword("proxy-pw");
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(store.loadProxyPassword(), "proxy-pw");
  store.saveProxyPassword("");
  EXPECT_EQ(store.loadProxyPassword(), std::nullopt);
  EXPECT_TRUE(secrets.entries().empty());
}

TEST(CredentialsStore, ASaveThatFailsHalfWayNeverPairsTheNewNameWithTheOldPassword) {
  // Whichever step of the save fails, a later load gives the old pair, the
  // new pair, or none.
  for (int failAt = 0; failAt <= 3; ++failAt) {
    MemorySecureStore secrets;
    CredentialsStore store(secrets);
    store.save({"old", "old-pw"});
    secrets.failFrom(failAt);
    try {
      store.save({"new", "new-pw"});
    } catch (const SecureStoreError&) {
    }
    secrets.heal();
    const auto loaded = store.load();
    if (loaded) {
      EXPECT_TRUE(*loaded == (Credentials{"old", "old-pw"}) || *loaded == (Credentials{"new", "new-pw"}))
          << "failing from step " << failAt << ": " << loaded->username << "/" << loaded->password;
    }
    if (failAt == 3) {
      EXPECT_EQ(loaded, (Credentials{"new", "new-pw"}));
    }
  }
}

TEST(CredentialsStore, ErrorsOfTheSecretStoreReachTheCaller) {
  MemorySecureStore secrets;
  CredentialsStore store(secrets);
  secrets.failFrom(0);
  EXPECT_THROW(store.load(), SecureStoreError);
  EXPECT_THROW(store.loadProxyPassword(), SecureStoreError);
}

// Runs one asynchronous call of the store to its end.
template <class T>
T awaitCredentialCall(boost::asio::awaitable<T> call) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, std::move(call), boost::asio::use_future);
  io.run();
  return answer.get();
}

// The loop's calls keep the rules of the plain ones: a half pair loads as
// none, a save that fails at any step never pairs the new name with the old
// password, clearing keeps the proxy password, an empty one deletes it.
TEST(CredentialsStore, TheLoopsCallsKeepTheSameRules) {
  for (int failAt = 0; failAt <= 3; ++failAt) {
    SCOPED_TRACE(failAt);
    MemorySecureStore secrets;
    CredentialsStore store(secrets);
    awaitCredentialCall(store.saveAsync({"old", "old-pw"}));
    secrets.failFrom(failAt);
    try {
      awaitCredentialCall(store.saveAsync({"new", "new-pw"}));
    } catch (const SecureStoreError&) {
    }
    secrets.heal();
    const auto loaded = awaitCredentialCall(store.loadAsync());
    if (loaded) {
      EXPECT_TRUE(*loaded == (Credentials{"old", "old-pw"}) || *loaded == (Credentials{"new", "new-pw"}));
    }
    if (failAt == 3) {
      EXPECT_EQ(loaded, (Credentials{"new", "new-pw"}));
    }
  }
  MemorySecureStore secrets;
  CredentialsStore store(secrets);
  secrets.write("username", "ana");
  EXPECT_EQ(awaitCredentialCall(store.loadAsync()), std::nullopt);
  awaitCredentialCall(store.saveProxyPasswordAsync("proxy-pw"));
  awaitCredentialCall(store.clearAsync());
  EXPECT_EQ(awaitCredentialCall(store.loadProxyPasswordAsync()), "proxy-pw");
  awaitCredentialCall(store.saveProxyPasswordAsync(""));
  EXPECT_EQ(awaitCredentialCall(store.loadProxyPasswordAsync()), std::nullopt);
  EXPECT_TRUE(secrets.entries().empty());
  secrets.failFrom(0);
  EXPECT_THROW(awaitCredentialCall(store.loadAsync()), SecureStoreError);
}

TEST(Credentials, TextFormHidesBothValues) {
  EXPECT_EQ((Credentials{"ana", "pw"}).toString(), "Credentials(<set>)");
  EXPECT_EQ(Credentials{}.toString(), "Credentials(<set>)");
}

}  // namespace
}  // namespace qb
