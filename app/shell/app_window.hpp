#pragma once

// The main window: the root view (the login page or the main screen's
// place) over the connection's state from the latest snapshot.

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

#include "app/l10n/app_texts.hpp"
#include "app/shell/uri_openers.hpp"
#include "app/shell/view_state_bridge.hpp"
#include "app/ui/root/root_view.hpp"

namespace qb::app {

class AppWindow : public QWidget {
  Q_OBJECT

 public:
  AppWindow(ViewStateBridge& bridge, QWidget* parent = nullptr);

  // The root view's input: a stored login gives the main screen; with
  // `autoConnect` on it connects once. Shown or hidden, it starts now.
  void showRootView(AppActions& actions, bool initiallyLoggedIn, bool autoConnect, UrlLauncher launcher = {});
  // The screens' language, "en" or "ro"; the shown texts change at once.
  void setLanguage(const std::string& language);
  const std::string& language() const noexcept { return _language; }
  bool rootViewShown() const noexcept { return _root != nullptr; }
  bool loginScreenShown() const noexcept { return _root && _root->loginPage(); }
  RootView* rootView() const noexcept { return _root; }
  QString stateText() const { return _state->text(); }
  // The first page's main button ("Log in" or "Connect").
  QString screenText() const { return _root ? _root->mainButtonText() : QString(); }
  // A short notice in the screens' language as a snack bar: now when the
  // window is shown, else when it is next shown (a change made from the tray
  // while the window is hidden is told when the user opens it).
  void showNotice(TextKey key);
  // The snack bar's text on this window, or empty.
  QString noticeText() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _show(const ViewSnapshot& snapshot);
  void _postNotice(TextKey key);

  std::optional<TextKey> _pendingNotice;

  RootView* _root = nullptr;
  QLabel* _state;
  std::string _language = "en";
};

}  // namespace qb::app
