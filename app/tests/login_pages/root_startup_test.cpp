// The root view in the real start-up: a stored login is published to the
// app's logged-in flag by the root view (the shell, the tray and the
// background services follow it), and without one the login page shows
// and the flag stays false.

#include <gtest/gtest.h>

#include "app/startup/app_startup.hpp"
#include "app/tests/fake_env.hpp"
#include "app/tests/login_pages/core_stage.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app {
namespace {

TEST(RootStartup, TheRootViewPublishesTheStoredLogin) {
  for (bool stored : {true, false}) {
    qb::testing::TempDir dir("qb-root-start");
    std::map<std::string, std::string> env{{"HOME", dir.path() + "/home"},
                                           {"XDG_STATE_HOME", dir.path() + "/state"},
                                           {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                           {"LANG", "en_GB.UTF-8"}};
    auto secrets = std::make_shared<MemorySecureStore>();
    if (stored) CredentialsStore(*secrets).save({"alice", "pw-123456"});
    StartupHooks hooks;
    hooks.getenvFn = fake::envFrom(env);
    hooks.makeSecrets = [secrets] { return secrets; };
    hooks.engineChoice.connector = []() -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
      throw std::runtime_error("no helper");
      co_return nullptr;
    };
    AppStartup startup(std::move(hooks));
    startup.start({});
    ASSERT_TRUE(test::waitFor([&] { return startup.started(); }));
    EXPECT_EQ(startup.loginScreenShown(), !stored);
    if (stored) {
      EXPECT_TRUE(test::waitFor([&] { return startup.container()->deps.loggedIn->value(); }));
      EXPECT_EQ(startup.screenText(), QStringLiteral("Connect"));
    } else {
      QTest::qWait(100);
      EXPECT_FALSE(startup.container()->deps.loggedIn->value());
      EXPECT_EQ(startup.screenText(), QStringLiteral("Log in"));
    }
    EXPECT_TRUE(startup.container()->accountWriteApi);
    EXPECT_TRUE(startup.container()->writeProxy);
  }
}

}  // namespace
}  // namespace qb::app
