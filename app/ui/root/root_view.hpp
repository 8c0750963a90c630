#pragma once

// The root view's widgets over its model: a stack of pages whose first is
// the login page or the main screen (fed the view states and the feeds), rebuilt fresh on every change of the
// login, and the snack bar over it. It tells the model when the
// application becomes active or leaves that state.

#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/uri_openers.hpp"
#include "app/ui/account/account_calls.hpp"
#include "app/ui/login/login_page.hpp"
#include "app/ui/main/main_screen.hpp"
#include "app/ui/root/root_model.hpp"
#include "app/ui/settings/settings_page.hpp"

namespace qb::app {

class RootView : public QWidget {
  Q_OBJECT

 public:
  RootView(AppActions& actions, std::string language, bool initiallyLoggedIn, bool autoConnect,
           UrlLauncher launcher = {}, QWidget* parent = nullptr);

  // Runs the model's set-up once, shown or hidden.
  void start();
  void setLanguage(const std::string& language);
  const std::string& language() const noexcept { return _language; }

  // A page on top of the stack (the settings, the sign-up flow); it becomes
  // the stack's and is deleted when popped.
  void pushPage(QWidget* page);
  void popPage();
  int pageCount() const { return _stack->count(); }
  // The account pages' calls; without them the login page's sign-up and
  // recovery buttons open nothing.
  void setAccountCalls(AccountCalls calls);
  // What the main screen shows and opens: the view states, the feeds beside
  // them and the update's opener. Without them it shows the disconnected
  // state it starts with.
  void setMainSources(ViewStateBridge* views, MainFeed* feed, UriOpener opener);
  // Signed out from a page above the first.
  void loggedOut() { _model.loggedOut(); }

  // ---- Settings page ------------------------------------------------------
  // What the settings page reads and asks; without them settingsRequested
  // opens nothing here.
  void setSettingsSources(SettingsActions* actions, SettingsFeed* feed);
  // The user's XDG autostart folder the settings page's "Start at login"
  // row writes to; none shows no such row.
  void setAutostartDir(std::optional<std::filesystem::path> dir) { _autostartDir = std::move(dir); }
  // Pushes the settings page over the main screen (signed in only).
  void openSettings();
  // The settings page while it is on the stack, else null.
  SettingsPage* settingsPage() const noexcept { return _settingsPage; }
  // -------------------------------------------------------------------------

  RootModel& model() noexcept { return _model; }
  // The login page while it is the first page, else null.
  LoginPage* loginPage() const noexcept { return _login; }
  // The main screen while it is the first page, else null.
  MainScreen* mainScreen() const noexcept { return _main; }
  // The main button's text of the first page.
  QString mainButtonText() const;
  // The snack bar's text on this view's window, or empty.
  QString snackText() const;

 Q_SIGNALS:
  // The main screen's settings button.
  void settingsRequested();
  // The settings page's diagnostics row.
  void diagnosticsRequested();

 private:
  void _buildFirstPage();
  void _showSnack(const QString& text);
  void _feedMain();
  void _openSignUp();
  void _openRecovery();
  void _retranslateAccountPages();

  AppActions& _actions;
  std::string _language;
  UrlLauncher _launcher;
  RootModel _model;
  QStackedWidget* _stack;
  LoginPage* _login = nullptr;
  MainScreen* _main = nullptr;
  AccountCalls _accountCalls;
  ViewStateBridge* _views = nullptr;
  MainFeed* _feed = nullptr;
  UriOpener _opener;
  bool _started = false;
  // The settings page's sources and the page while it is pushed.
  SettingsActions* _settingsActions = nullptr;
  SettingsFeed* _settingsFeed = nullptr;
  std::optional<std::filesystem::path> _autostartDir;
  QPointer<SettingsPage> _settingsPage;
  bool _settingsFollowed = false;
  void _retranslateSettingsPages();
  void _openDeleteAccount();
  void _openLicenses();
};

}  // namespace qb::app
