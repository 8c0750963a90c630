// The diagnostics page as the started app opens it: the settings page's
// diagnostics row (the root view's diagnosticsRequested) pushes it over the
// root view's pages, fed by the app's feeds from the core thread, and its
// back pops it again. No helper here: the unavailable engine is chosen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/startup/app_startup.hpp"
#include "app/tests/fake_env.hpp"
#include "app/ui/root/root_view.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

bool diagStartWaitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QTest::qWait(10);
  return done();
}

TEST(DiagnosticsPageStartup, TheSettingsRowOpensThePageOverTheAppsFeeds) {
  qb::testing::TempDir dir{"qb-diag-start"};
  std::map<std::string, std::string> env{{"HOME", dir.path() + "/home"},
                                         {"XDG_STATE_HOME", dir.path() + "/state"},
                                         {"XDG_DATA_HOME", dir.path() + "/data"},
                                         {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                         {"LANG", "ro_RO.UTF-8"}};
  StartupHooks hooks;
  hooks.getenvFn = fake::envFrom(env);
  auto store = std::make_shared<MemorySecureStore>();
  hooks.makeSecrets = [store] {
    CredentialsStore(*store).save({"user@example.com", "pw-123456"});
    return store;
  };
  hooks.engineChoice.connector = []() -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
    throw std::runtime_error("no helper");
    co_return nullptr;
  };
  AppStartup startup(std::move(hooks));
  startup.start({});
  ASSERT_TRUE(diagStartWaitFor([&] { return startup.started(); }));
  RootView* root = startup.rootView();
  ASSERT_NE(root, nullptr);
  const int pages = root->pageCount();
  Q_EMIT root->diagnosticsRequested();
  ASSERT_EQ(root->pageCount(), pages + 1);
  auto* page = root->findChild<QWidget*>(QStringLiteral("diagnostics"));
  ASSERT_NE(page, nullptr);
  // The history (empty) and the view state arrive from the core thread.
  ASSERT_TRUE(diagStartWaitFor([&] {
    auto* empty = page->findChild<QWidget*>(QStringLiteral("diagNoTests"));
    return empty && !empty->isHidden();
  }));
  EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("diagTest"))->text(),
            QStringLiteral("Testează viteza acum"));
  // The back button (Escape is a window shortcut, which needs an active
  // window the offscreen platform need not give).
  auto* back = page->findChild<QToolButton*>(QStringLiteral("pageBack"));
  ASSERT_NE(back, nullptr);
  QTest::mouseClick(back, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(root->pageCount(), pages);
}

}  // namespace
}  // namespace qb::app::testing
