/*
 * Keeps a stack of pages whose first follows the model's login state. The model drives it through
 * two callbacks: one rebuilds the first page, the other pops the pages above it. A build leaves
 * either _login or _main set, and the source handlers test _main because the login page may be
 * showing when a value comes. Such values are not lost: _feedMain hands the latest ones to the
 * next main screen.
 */
#include "app/ui/root/root_view.hpp"

#include <QGuiApplication>
#include <QVBoxLayout>

#include "app/ui/kit/sandbox_badge.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/proxy/proxy_sheet.hpp"

namespace qb::app {

namespace {

bool active() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

}  // namespace

RootView::RootView(AppActions& actions, std::string language, bool initiallyLoggedIn, bool autoConnect,
                   UrlLauncher launcher, QWidget* parent)
    : QWidget(parent),
      _actions(actions),
      _language(std::move(language)),
      _launcher(std::move(launcher)),
      _model(
          actions, [this](std::function<void()> task) { QTimer::singleShot(0, this, std::move(task)); },
          initiallyLoggedIn, autoConnect),
      _stack(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("rootView"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The whole stack under the sandbox badge, in a build with another origin.
  layout->addWidget(SandboxBadgeOverlay::wrap(_stack), 1);
  // Both callbacks use _stack, so they are set here, where it exists, and before anything can
  // change the login.
  _model.onScreenChanged = [this] { _buildFirstPage(); };
  _model.onPopToFirst = [this] {
    while (_stack->count() > 1) popPage();
  };
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    _model.foregroundChanged(state == Qt::ApplicationActive);
  });
  _buildFirstPage();
}

void RootView::start() {
  _started = true;
  _model.setUp(active());
  // After the login is published: the main screen's account check.
  if (_main) _main->opened();
}

void RootView::setLanguage(const std::string& language) {
  // Stored first, because _retranslateSettingsPages reads the language from this member.
  _language = language;
  if (_login) _login->setLanguage(language);
  _retranslateAccountPages();
  _retranslateSettingsPages();
  if (_main) _main->setLanguage(language);
}

void RootView::pushPage(QWidget* page) {
  _stack->addWidget(page);
  _stack->setCurrentWidget(page);
}

void RootView::popPage() {
  // The first page is never popped; only _buildFirstPage replaces it.
  if (_stack->count() <= 1) return;
  QWidget* top = _stack->widget(_stack->count() - 1);
  _stack->removeWidget(top);
  // Deferred, because a pop is often asked for by the page's own signal, and deleting it at once
  // would destroy the sender in mid-call. It has already left the stack, so the loop in
  // onPopToFirst still sees the count fall.
  top->deleteLater();
  _stack->setCurrentIndex(_stack->count() - 1);
}

// A fresh first page on every change, so nothing of the last one stays.
// Pages pushed over it stay: the sign-up flow signs in underneath itself
// and shows its last step; sign-out pops them first.
void RootView::_buildFirstPage() {
  if (_stack->count() > 0) {
    QWidget* page = _stack->widget(0);
    _stack->removeWidget(page);
    // Deferred for the same reason: a sign-in gets here through the callback given to this very
    // login page.
    page->deleteLater();
  }
  _login = nullptr;
  _main = nullptr;
  if (_model.screen() == TopScreen::login) {
    _login = new LoginPage(
        _actions, _language, [this] { _model.loggedIn(); }, _launcher);
    QObject::connect(_login, &LoginPage::snackRequested, this, &RootView::_showSnack);
    QObject::connect(_login, &LoginPage::createAccountRequested, this, [this] { _openSignUp(); });
    QObject::connect(_login, &LoginPage::forgotPasswordRequested, this, [this] { _openRecovery(); });
    QObject::connect(_login, &LoginPage::proxySettingsRequested, this,
                     [this] { showProxySheet(_actions, _language, window()); });
    // Goes in under any pushed pages: the stacked widget keeps its current page showing, and shows
    // this one only if the stack was empty.
    _stack->insertWidget(0, _login);
  } else {
    _main = new MainScreen(_actions, _language, _views ? _views->latest() : nullptr, _opener);
    QObject::connect(_main, &MainScreen::settingsRequested, this, &RootView::settingsRequested);
    _stack->insertWidget(0, _main);
    _feedMain();
    // A screen built after start() is opened here; one built by the constructor waits for start()
    // to do it.
    if (_started) _main->opened();
  }
}

// Call it once: each call adds its connections, so a repeat with the same sources would deliver
// every value twice. Either pointer may be null.
void RootView::setMainSources(ViewStateBridge* views, MainFeed* feed, UriOpener opener) {
  _views = views;
  _feed = feed;
  _opener = std::move(opener);
  // Whatever page is first when a value comes.
  if (_views)
    QObject::connect(_views, &ViewStateBridge::viewStateChanged, this, [this](const ViewSnapshot& view) {
      if (_main) _main->setView(view);
    });
  if (_feed) {
    QObject::connect(_feed, &MainFeed::speedChanged, this, [this](const SpeedSnapshot& speed) {
      if (_main) _main->setSpeed(speed);
    });
    QObject::connect(_feed, &MainFeed::proxyLaneChanged, this, [this](const ProxyLaneState& state) {
      if (_main) _main->setProxyLane(state);
    });
    QObject::connect(_feed, &MainFeed::factsChanged, this, [this](const MainFacts& facts) {
      if (_main) _main->setFacts(facts);
    });
  }
  // A main screen made before the sources takes them now.
  if (_main) _main->setOpener(_opener);
  _feedMain();
}

// A new main screen takes the latest of each value.
void RootView::_feedMain() {
  if (!_main) return;
  // No snapshot may have come yet; the screen then keeps what it was built with.
  if (_views && _views->latest()) _main->setView(_views->latest());
  if (!_feed) return;
  _main->followProxyLane(_feed->proxyLane());
  if (_feed->speed()) _main->setSpeed(_feed->speed());
  _main->setFacts(_feed->facts());
}

// Without a login page the main screen must exist, which _buildFirstPage ensures.
QString RootView::mainButtonText() const { return _login ? _login->submitText() : _main->buttonLabel(); }

void RootView::_showSnack(const QString& text) { SnackBar::post(this, text); }

QString RootView::snackText() const {
  const auto* snack = SnackBar::current(this);
  return snack ? snack->text() : QString();
}

}  // namespace qb::app
