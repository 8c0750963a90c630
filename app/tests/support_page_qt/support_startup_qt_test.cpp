// The support page as the started app hands it out: its controller made
// from the app's own set (stores in a temporary home, no helper, no
// login), and a page still open when the app ends.

#include <gtest/gtest.h>

#include <QApplication>
#include <map>
#include <stdexcept>

#include "app/startup/app_startup.hpp"
#include "app/tests/fake_env.hpp"
#include "app/tests/support_page_qt/support_stage.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb::app::testing {
namespace {

struct SupportStartFixture {
  qb::testing::TempDir dir{"qb-support-start"};
  std::map<std::string, std::string> env{{"HOME", dir.path() + "/home"},
                                         {"XDG_STATE_HOME", dir.path() + "/state"},
                                         {"XDG_CACHE_HOME", dir.path() + "/cache"},
                                         {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                         {"LANG", "en_US.UTF-8"}};

  StartupHooks hooks() {
    StartupHooks h;
    h.getenvFn = fake::envFrom(env);
    h.makeSecrets = [] { return std::make_shared<MemorySecureStore>(); };
    h.engineChoice.connector = []() -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
      throw std::runtime_error("no helper");
      co_return nullptr;
    };
    return h;
  }
};

TEST(SupportFromTheApp, ThePageSurveysTheAppsOwnSourcesAndMayOutliveTheApp) {
  SupportStartFixture f;
  auto startup = std::make_unique<AppStartup>(f.hooks());
  startup->start({});
  ASSERT_TRUE(supportWaitFor([&] { return startup->started(); }));
  auto page = std::make_unique<SupportUploadPage>(startup->supportPageSource(), "en");
  ASSERT_TRUE(supportWaitFor([&] { return page->model().state().phase == SupportPhase::ready; }, 30000))
      << supportPhaseName(page->model().state().phase);
  ASSERT_TRUE(page->model().state().snapshot);
  EXPECT_NE(supportChild(*page, "supportSource-app"), nullptr);
  EXPECT_NE(supportChild(*page, "supportSource-settings"), nullptr);
  // Without a stored login a send ends at once in "sign in again".
  page->model().setConsent(true);
  page->model().send("en");
  ASSERT_TRUE(supportWaitFor([&] { return page->model().state().phase == SupportPhase::failed; }));
  EXPECT_EQ(page->model().state().failure, SupportFailure::signInAgain);
  // A page open when the app ends: its end touches nothing of the core.
  auto open = std::make_unique<SupportUploadPage>(startup->supportPageSource(), "en");
  startup.reset();
  open.reset();
  page.reset();
}

}  // namespace
}  // namespace qb::app::testing
