#include "qb_core/settings/credentials_store.hpp"

#include <gtest/gtest.h>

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

TEST(Credentials, TextFormHidesBothValues) {
  EXPECT_EQ((Credentials{"ana", "pw"}).toString(), "Credentials(<set>)");
  EXPECT_EQ(Credentials{}.toString(), "Credentials(<set>)");
}

}  // namespace
}  // namespace qb
