#pragma once

// The signed-in user's screen in the main window ("main"): the top bar with
// the logo and the settings button, the account panel, the connect button
// with the status block under it, the speed card while connected and the
// update notice, in one column or in two (main_layout.hpp). It asks the
// restricted-mode question as a dialog and tells with a short message when
// a found proxy goes into use. Everything it shows comes from the latest
// view state and the feeds; it holds no connection state of its own, and
// its controls end in AppActions.

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/l10n/app_localizations.hpp"
#include "app/runtime/uri_openers.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/ui/app_actions.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/kit/modal_overlay.hpp"
#include "app/ui/main/main_feed.hpp"
#include "app/ui/main/main_layout.hpp"
#include "app/ui/main/main_screen_model.hpp"

namespace qb::app {

class AccountPanel;
class ConnectButton;
class SpeedCard;
class StatusBlockView;

class MainScreen : public QWidget {
  Q_OBJECT

 public:
  // `view` is the view state at creation (null before the first): an offer
  // already pending then asks nothing; `opener` opens the update's address.
  MainScreen(AppActions& actions, std::string language, ViewSnapshot view, UriOpener opener = {},
             QWidget* parent = nullptr);
  ~MainScreen() override;

  // The screen is in place (the root view has published the login): checks
  // the stored account once, right after the current work.
  void opened();

  // Each new value from the core thread.
  void setView(const ViewSnapshot& view);
  void setSpeed(const SpeedSnapshot& speed);
  void setProxyLane(const ProxyLaneState& state);
  void setFacts(const MainFacts& facts);
  void setLanguage(const std::string& language);
  void setOpener(UriOpener opener) { _opener = std::move(opener); }
  // The connected-for line's clock (the wall clock by default; pictures
  // hold it still).
  void setClock(std::function<VpnStatus::Time()> clock) { _clock = std::move(clock); }
  // The proxy lane's state the next one is compared with (none: a count of
  // 0), so that a proxy counted before the screen came shows no message.
  void followProxyLane(std::optional<ProxyLaneState> current) {
    _proxyNotice = ProxyNotice(std::move(current));
  }

  ConnectButton* connectButton() const noexcept { return _button; }
  // The connect button's label (screen readers hear it; nothing draws it).
  QString buttonLabel() const;
  const MainLayout& layout() const noexcept { return _layout; }
  // The restricted-mode dialog while it is open, else null.
  ModalDialog* restrictedDialog() const { return _dialog; }
  // How often the screen drew its parts for a new view, speed or fact; a
  // hidden screen draws none and catches up once when it shows.
  int renders() const noexcept { return _renders; }

 Q_SIGNALS:
  // The settings button: the root view opens the settings.
  void settingsRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _buildTopBar(QWidget* bar);
  void _buildUpdateCard();
  void _relayout();
  void _arrange();
  void _render();
  // The view's parts when the screen shows, else only the button (which the
  // tray's and the screen reader's reads follow) until it shows again.
  void _renderShown();
  void _renderUpdate();
  void _retranslate();
  void _buttonPressed();
  void _statusAction(StatusActionKind kind);
  std::function<void()> _openRestricted(const RestrictedOffer& offer, RestrictedQuestion::Answered answered);

  AppActions& _actions;
  std::string _language;
  const AppLocalizations* _texts;
  UriOpener _opener;
  std::function<VpnStatus::Time()> _clock;
  ViewSnapshot _view;
  SpeedSnapshot _speed;
  MainFacts _facts;
  RestrictedQuestion _question;
  ProxyNotice _proxyNotice;
  std::optional<UpdateTarget> _update;
  MainLayout _layout;
  std::optional<bool> _arrangedWide;
  bool _opened = false;
  // A view, speed or fact came while the screen was hidden.
  bool _behind = false;
  int _renders = 0;
  // The colour and pixel ratio the update icon was drawn in.
  std::optional<std::pair<std::uint32_t, qreal>> _updateInk;
  std::optional<std::pair<boost::json::value, bool>> _shownAccount;

  QAbstractButton* _settings = nullptr;
  QScrollArea* _scroll = nullptr;
  AccountPanel* _account = nullptr;
  ConnectButton* _button = nullptr;
  StatusBlockView* _status = nullptr;
  SpeedCard* _speedCard = nullptr;
  Card* _updateCard = nullptr;
  QLabel* _updateText = nullptr;
  QLabel* _updateIcon = nullptr;
  QPushButton* _updateButton = nullptr;
  QPointer<ModalDialog> _dialog;
};

}  // namespace qb::app
