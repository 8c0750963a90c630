// The proxy sheet as a user sees it, against a real tinyproxy: a proxy that
// opens the tunnel is stored (host and user in the settings, the password
// in the secret store) and the sheet closes; a 407, a refused
// CONNECT and a proxy that is not there each say why and store nothing. The
// password's way to gnome-keyring runs on a private bus only.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "app/tests/login_pages/core_stage.hpp"
#include "app/ui/proxy/proxy_sheet.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/testing/keyring_daemon.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/tinyproxy.hpp"
#include "qb_secret/secret_service_store.hpp"

namespace qb::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::CoreStage;
using test::find;
using test::typeInto;
using test::waitFor;

// The service's web host on a loopback address of its own, port 443 (root),
// on a loop of its own.
struct WebHost {
  // The settings override goes in before the server starts, and both tests build a WebHost ahead
  // of their CoreStage. A failed bind is caught and leaves listening false, so the test can skip
  // instead of fail.
  WebHost() {
    std::random_device r;
    // Each octet falls in 1 to 250, never 0 or 255: a draw of 499 gives 499 % 250 + 1 = 250.
    address = "127.32." + std::to_string(r() % 250 + 1) + "." + std::to_string(r() % 250 + 1);
    auto s = buildSettings();
    s.webHost = address;
    settings.emplace(std::move(s));
    try {
      server = std::make_unique<qb::testing::LoopbackServer>(
          io,
          [](tcp::socket sock) -> asio::awaitable<void> {
            // One read of up to 64 bytes, then the coroutine ends and the socket closes with
            // nothing sent back. as_tuple hands a read error back as a value, so a peer that hangs
            // up throws nothing here.
            char b[64];
            co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          },
          address, 443);
      listening = true;
    } catch (const std::exception&) {
      listening = false;
    }
    // Started even when the bind failed, so the destructor can join without asking. The work guard
    // keeps run() from returning while no connection is pending.
    thread = std::thread([this] { io.run(); });
  }
  ~WebHost() {
    // The loop is stopped and its thread joined before any member goes, so no handler runs while
    // the server is being destroyed.
    work.reset();
    io.stop();
    thread.join();
  }
  // Declared first and therefore destroyed last: the work guard and the server are both built on
  // it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::string address;
  std::optional<BuildSettingsOverride> settings;
  std::unique_ptr<qb::testing::LoopbackServer> server;
  bool listening = false;
  std::thread thread;
};

// An opened sheet and how it closed (-1 while open).
struct Opened {
  explicit Opened(BottomSheet* opened) : sheet(opened) {
    // The slot keeps its own share of the counter, so a close signalled after this struct is gone
    // still writes to live memory.
    QObject::connect(opened, &ModalOverlay::closed, opened, [seen = closedWith](int r) { *seen = r; });
  }
  BottomSheet* sheet;
  std::shared_ptr<int> closedWith = std::make_shared<int>(-1);
};

// A hidden label reads as empty, so waiting for a non-empty text waits until the error is really
// shown.
QString sheetErrorOf(QWidget& root) {
  auto* label = find<QLabel>(root, "proxyError");
  return label->isVisibleTo(&root) ? label->text() : QString();
}

// All cases share one stage, and the case that stores comes last. The check for an empty host
// after each failure depends on that order, as do the final reads of what was stored.
TEST(ProxySheet, ChecksAgainstTinyproxyAndStoresOnlyAProxyThatWorks) {
  if (!qb::testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  WebHost web;
  if (!web.listening) GTEST_SKIP() << "cannot listen on port 443 (not root)";
  // The first proxy wants credentials and lets tunnels through to 443. The second asks for none
  // but allows only 8443, so it answers and then refuses the tunnel to the web host on 443.
  qb::testing::Tinyproxy authProxy({"alice", "s3cret", {443}});
  qb::testing::Tinyproxy closedProxy({"", "", {8443}});
  CoreStage stage;
  auto port = [](int p) { return QStringLiteral("127.0.0.1:%1").arg(p); };
  struct Case {
    QString host;
    const char* user;
    const char* password;
    const char* language;
    QString error;  // empty: stored
  };
  // The rows run from a proxy that answers but refuses, through a port where nobody listens, to a
  // port above 65535, which is reported as a format error. The last row has blanks around host and
  // user, and the reads after the loop expect them trimmed.
  const Case cases[] = {
      // 407 without credentials (tinyproxy answers wrong ones with 401).
      {port(authProxy.port()), "", "", "en", QStringLiteral("The proxy rejected the username or password.")},
      {port(closedProxy.port()), "", "", "ro",
       QStringLiteral("Proxy-ul răspunde, dar nu are acces la internet.")},
      {QStringLiteral("127.0.0.1:1"), "", "", "en",
       QStringLiteral("The proxy does not answer. Check the address and port.")},
      {QStringLiteral("10.0.0.1:70000"), "", "", "ro", QStringLiteral("Folosește formatul host:port")},
      {QStringLiteral("  ") + port(authProxy.port()) + QStringLiteral(" "), " alice ", "s3cret", "en",
       QString()},
  };
  for (const auto& c : cases) {
    QWidget window;
    window.resize(420, 640);
    window.show();
    Opened opened(showProxySheet(*stage.actions, c.language, &window));
    QWidget& sheet = *opened.sheet;
    typeInto(sheet, "proxyHost", c.host);
    typeInto(sheet, "proxyUser", QString::fromUtf8(c.user));
    typeInto(sheet, "proxyPassword", QString::fromUtf8(c.password));
    auto* save = find<QPushButton>(sheet, "proxySave");
    QTest::mouseClick(save, Qt::LeftButton);
    // Read straight after the click, before the event loop is waited on, so the button must
    // already be disabled and show its busy text. A close code of 1 means saved.
    if (c.error.isEmpty()) {
      EXPECT_FALSE(save->isEnabled());
      EXPECT_EQ(save->text(), QStringLiteral("Checking the proxy…"));
      ASSERT_TRUE(waitFor([&] { return *opened.closedWith == 1; }));
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return !sheetErrorOf(sheet).isEmpty(); })) << c.host.toStdString();
    EXPECT_EQ(sheetErrorOf(sheet), c.error);
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(stage.settings->load().proxyHostPort.empty()) << c.host.toStdString();
  }
  const auto stored = stage.settings->load();
  EXPECT_EQ(stored.proxyHostPort, port(authProxy.port()).toStdString());
  EXPECT_EQ(stored.proxyUser, "alice");
  EXPECT_EQ(CredentialsStore(*stage.memorySecrets()).loadProxyPassword(), "s3cret");
  // Looks for the password inside every stored text preference, not just under a proxy key, so a
  // copy under any name fails the test. Values of other types are passed over.
  for (const auto& key : stage.prefs->keys()) {
    auto value = stage.prefs->get(key);
    ASSERT_TRUE(value);
    if (const auto* text = std::get_if<std::string>(&*value)) {
      EXPECT_EQ(text->find("s3cret"), std::string::npos);
    }
  }
}

// Escape follows the click at once, with no wait between them, so the sheet closes with 0 while
// the check may still be running.
TEST(ProxySheet, ClosedDuringTheCheckStoresNothing) {
  if (!qb::testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  WebHost web;
  if (!web.listening) GTEST_SKIP() << "cannot listen on port 443 (not root)";
  qb::testing::Tinyproxy proxy({"", "", {443}});
  CoreStage stage;
  QWidget window;
  window.resize(420, 640);
  window.show();
  Opened opened(showProxySheet(*stage.actions, "en", &window));
  typeInto(*opened.sheet, "proxyHost", QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
  QTest::mouseClick(find<QPushButton>(*opened.sheet, "proxySave"), Qt::LeftButton);
  QTest::keyClick(opened.sheet, Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return *opened.closedWith == 0; }));
  // Leaves a late check result half a second to arrive. Without the pause the next line could pass
  // merely because nothing had come back yet.
  QTest::qWait(500);
  EXPECT_TRUE(stage.settings->load().proxyHostPort.empty());
}

// An invalid reply from the bus counts as not owned, so a caller that polls simply tries again.
bool secretServiceOwned() {
  auto reply = QDBusConnection::sessionBus().interface()->isServiceRegistered(
      QStringLiteral("org.freedesktop.secrets"));
  return reply.isValid() && reply.value();
}

// Only on the private bus of its CTest entry, never on the keyring of
// whoever runs the program.
TEST(ProxySheetKeyring, ThePasswordGoesToTheKeyringAndComesBackHidden) {
  if (!std::getenv("QB_APP_KEYRING_TEST"))
    GTEST_SKIP() << "runs only on its private bus (ctest -R proxy_keyring)";
  qb::testing::TempDir dir("qb-proxy-keyring");
  qb::testing::KeyringDaemon daemon(dir.path() + "/keyring", "keyring-test-password");
  // The daemon needs time to claim its bus name, and the store is made only after that.
  ASSERT_TRUE(waitFor([] { return secretServiceOwned(); }));
  // The stage and the test share this one store, so the password saved through the sheet can be
  // read back directly below.
  auto secrets = std::make_shared<SecretServiceStore>();
  CoreStage stage({}, secrets);
  QWidget window;
  window.resize(420, 640);
  window.show();
  {
    // No host: stored at once, without a check.
    Opened opened(showProxySheet(*stage.actions, "en", &window));
    typeInto(*opened.sheet, "proxyUser", QStringLiteral("bob"));
    typeInto(*opened.sheet, "proxyPassword", QStringLiteral("pw-in-keyring"));
    QTest::mouseClick(find<QPushButton>(*opened.sheet, "proxySave"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return *opened.closedWith == 1; }));
  }
  EXPECT_EQ(CredentialsStore(*secrets).loadProxyPassword(), "pw-in-keyring");
  EXPECT_EQ(stage.settings->load().proxyUser, "bob");
  Opened reopened(showProxySheet(*stage.actions, "en", &window));
  QWidget& again = *reopened.sheet;
  auto* password = find<QLineEdit>(again, "proxyPassword");
  // The field may still be empty when the sheet opens, so the test waits for the password to be
  // filled in before comparing it.
  ASSERT_TRUE(waitFor([&] { return !password->text().isEmpty(); }));
  EXPECT_EQ(password->text(), QStringLiteral("pw-in-keyring"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(find<QLineEdit>(again, "proxyUser")->text(), QStringLiteral("bob"));
}

}  // namespace
}  // namespace qb::app
