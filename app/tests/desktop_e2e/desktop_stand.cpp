// The desktop app as its desktop test drives it: the real start-up, shell,
// tray and windows, over an engine the test scripts through a small object
// on the session bus ("net.quillbarrow.TestStand" at "/stand"), with a
// login in a memory store when QB_STAND_LOGGED_IN is set. A second start
// sends "reopen" to the first and ends, as the app does.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QWindow>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop/popover_window.hpp"
#include "app/desktop/shell_channel.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"
#include "app/runtime/quit_signals.hpp"
#include "app/startup/app_startup.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb::app {
namespace {

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Statuses come when the test asks; a disconnect takes QB_STAND_DISCONNECT_MS.
class StandEngine : public VpnEngine {
 public:
  explicit StandEngine(boost::asio::any_io_executor ex) : _ex(ex), _status(ex) {}

  rt::Subscription status(VpnStatusListener listener) override { return _status.listen(std::move(listener)); }
  boost::asio::awaitable<VpnStatus> currentStatus() override { co_return _present; }
  boost::asio::awaitable<CapabilitySet> capabilities() override { co_return CapabilitySet{}; }
  boost::asio::awaitable<void> connect(ConnectRequest) override {
    ++connects;
    co_return;
  }
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    set(VpnState::disconnecting);
    boost::asio::steady_timer wait(_ex, std::chrono::milliseconds(envInt("QB_STAND_DISCONNECT_MS", 300)));
    co_await wait.async_wait(boost::asio::use_awaitable);
    set(VpnState::disconnected);
  }

  // On the core thread.
  void set(VpnState state) {
    VpnStatus next;
    next.state = state;
    if (state != VpnState::disconnected) next.serverId = "buc1";
    _present = std::move(next);
    _status.emit(_present);
  }
  boost::asio::any_io_executor executor() const { return _ex; }

  std::atomic<int> connects = 0;
  std::atomic<int> disconnects = 0;

 private:
  boost::asio::any_io_executor _ex;
  rt::Broadcast<VpnStatus> _status;
  VpnStatus _present = disconnectedStatus();
};

std::optional<VpnState> stateNamed(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kVpnStateNames); ++i)
    if (kVpnStateNames[i] == text) return static_cast<VpnState>(i);
  return std::nullopt;
}

// The test's handle on the app.
class StandObject : public QDBusVirtualObject {
 public:
  StandObject(AppStartup& startup, std::atomic<StandEngine*>& engine) : _startup(startup), _engine(engine) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const auto args = message.arguments();
    DesktopShell* shell = _startup.shell();
    QList<QVariant> out;
    if (member == QLatin1String("SetLanguage") && !args.isEmpty()) {
      const std::string language = args[0].toString().toStdString();
      _startup.changeSettings([language](AppSettings s) {
        s.localeCode = language;
        return s;
      });
    } else if (member == QLatin1String("EngineStatus") && !args.isEmpty()) {
      auto state = stateNamed(args[0].toString().toStdString());
      StandEngine* engine = _engine.load();
      if (!state || !engine) return false;
      boost::asio::post(engine->executor(), [engine, state] { engine->set(*state); });
    } else if (member == QLatin1String("Windows") && shell) {
      out << QString::number(shell->window().winId()) << QString::number(shell->popover().winId());
    } else if (member == QLatin1String("LastClick") && shell) {
      const auto& click = shell->lastTrayClick();
      out << QString::fromUtf8(std::string(name(click.action)).c_str())
          << static_cast<qlonglong>(click.sinceBlurHide ? click.sinceBlurHide->count() : -1);
    } else if (member == QLatin1String("Shown") && shell) {
      // Shown and mapped by the display server (under Wayland no outside
      // tool can see a window).
      const auto shown = [](QWidget& w) {
        return w.isVisible() && w.windowHandle() && w.windowHandle()->isExposed();
      };
      out << shown(shell->window()) << shown(shell->popover());
    } else if (member == QLatin1String("Popover") && shell) {
      // Whether the display server gave the popover the focus and has the
      // pointer over it (under Wayland a client sees neither the other
      // windows nor where its own are), its size, and where in it the
      // pointer was last seen, and how many button presses it was given.
      QWidget& popover = shell->popover();
      out << popover.isActiveWindow() << popover.underMouse() << popover.width() << popover.height()
          << _pointerAt.x() << _pointerAt.y() << _popoverPresses;
    } else if (member == QLatin1String("LoggedIn") && shell) {
      // Known once the start-up read the stored sign-in: a tray click before
      // it opens the window, not the popover.
      out << shell->loggedIn();
    } else if (member == QLatin1String("Mode") && shell) {
      out << QString::fromUtf8(std::string(name(shell->mode())).c_str());
    } else if (member == QLatin1String("Counts")) {
      StandEngine* engine = _engine.load();
      out << (engine ? engine->disconnects.load() : -1) << (shell ? shell->iconSends() : -1)
          << (shell ? shell->menuSends() : -1);
    } else {
      return false;
    }
    connection.send(message.createReply(out));
    return true;
  }

  // Watches what the popover's window hears of the pointer (installed on
  // the application: a widget without mouse tracking is told of no move).
  bool eventFilter(QObject* watched, QEvent* event) override {
    DesktopShell* shell = _startup.shell();
    if (!shell || watched != shell->popover().windowHandle()) return false;
    if (event->type() == QEvent::Enter)
      _pointerAt = static_cast<QEnterEvent*>(event)->position().toPoint();
    else if (event->type() == QEvent::MouseMove)
      _pointerAt = static_cast<QMouseEvent*>(event)->position().toPoint();
    else if (event->type() == QEvent::MouseButtonPress)
      ++_popoverPresses;
    return false;
  }

 private:
  AppStartup& _startup;
  std::atomic<StandEngine*>& _engine;
  QPoint _pointerAt{-1, -1};
  int _popoverPresses = 0;
};

}  // namespace
}  // namespace qb::app

int main(int argc, char** argv) {
  // The app's own exit: a trust store's read still running at a quit runs
  // on through it.
  qb::app::prepareAppExit();
  using namespace qb::app;
  QuillbarrowApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quillbarrow"));
  std::vector<std::string> args(argv + 1, argv + argc);
  ShellChannel channel(QDBusConnection::sessionBus());
  if (!channel.claim()) return sendReopen(QDBusConnection::sessionBus()) ? 0 : 3;

  std::atomic<StandEngine*> engine = nullptr;
  std::shared_ptr<StandEngine> owned;
  StartupHooks hooks;
  if (std::getenv("QB_STAND_LOGGED_IN")) {
    hooks.makeSecrets = [] {
      auto store = std::make_shared<qb::MemorySecureStore>();
      qb::CredentialsStore(*store).save({"user@example.com", "pw-123456"});
      return store;
    };
  } else {
    hooks.makeSecrets = [] { return std::make_shared<qb::MemorySecureStore>(); };
  }
  hooks.makeEngine = [&](boost::asio::any_io_executor ex) {
    owned = std::make_shared<StandEngine>(ex);
    engine = owned.get();
    return owned;
  };
  int disconnects = -1;
  {
    AppStartup startup(std::move(hooks));
    startup.setShellChannel(&channel);
    QuitSignals quitSignals([&startup](std::string_view name) { startup.quit(name); });
    StandObject stand(startup, engine);
    qApp->installEventFilter(&stand);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerVirtualObject(QStringLiteral("/stand"), &stand);
    bus.registerService(QStringLiteral("net.quillbarrow.TestStand"));
    startup.start(args);
    const int code = QApplication::exec();
    if (StandEngine* e = engine.load()) disconnects = e->disconnects.load();
    std::printf("exit %d disconnects %d\n", code, disconnects);
    std::fflush(stdout);
    bus.unregisterObject(QStringLiteral("/stand"));
    qApp->removeEventFilter(&stand);
  }
  return 0;
}
