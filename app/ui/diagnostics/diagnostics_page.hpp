#pragma once

// The diagnostics page ("diagnostics"), pushed over the settings page: the
// test button, the MTU re-test, the support button, the session's live
// facts, the last line test and the connection history, newest first, in
// one column below 840 wide ("diagnostics-narrow") or in two or three
// ("diagnostics-wide"). It keeps nothing of its own: every input is handed
// in, and every action goes out through DiagnosticsActions or the settings
// change it hands back. What it decides is in diagnostics_page_model.hpp.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/diagnostics/diagnostics_actions.hpp"
#include "app/ui/diagnostics/diagnostics_feed.hpp"
#include "app/ui/diagnostics/diagnostics_page_model.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"

class QGridLayout;
class QVBoxLayout;

namespace qb::app {

class BusySpinner;
class DiagnosticsDevicePower;
class DiagnosticsDeviceState;
class ModalDialog;

// Hands a settings change to the core thread; `done` on the GUI thread once
// it was saved (never when the save failed).
using DiagSettingsUpdate = std::function<void(SettingsChange change, std::function<void()> done)>;

class DiagnosticsPage : public QWidget {
  Q_OBJECT

 public:
  DiagnosticsPage(DiagnosticsActions& actions, DiagSettingsUpdate updateSettings, std::string language,
                  QWidget* parent = nullptr);
  ~DiagnosticsPage() override;

  void setLanguage(const std::string& language);
  // The inputs; each rebuilds what depends on it.
  void setViewState(const ConnectionViewState& view);
  void setHistory(DiagHistory history);
  void setLineTest(const LineTestState& state);
  void setLineTest(LineTestSnapshot state);
  void setFacts(const DiagnosticsFacts& facts);
  // The settings and the MTU the running tunnel uses (the manual MTU
  // advice's), none while unknown.
  void setSettings(const AppSettings& settings, std::optional<int> liveMtu);
  void setLoggedIn(bool loggedIn);
  // The cached directory for the cards' server names; null for none.
  void setDirectory(std::shared_ptr<const ServerDirectory> directory);

  // Back: the page wants to be popped.
  void requestBack() { Q_EMIT leaveRequested(); }

  // Test hooks: the layout the body's width chose, and the cards made so far
  // (a long history's come over a few loop steps).
  const DiagLayout& layout() const noexcept { return _layout; }
  int entryCardCount() const noexcept { return static_cast<int>(_cards.size()); }
  DiagnosticsPageModel& model() noexcept { return _model; }

 Q_SIGNALS:
  void leaveRequested();
  void supportRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Calls;
  void _build();
  void _retranslate();
  void _render();
  void _renderTestButton();
  void _renderRetest();
  void _renderSections();
  void _rebuildLineCard();
  void _rebuildCards();
  void _addCards(std::uint64_t round);
  void _placeCard(std::size_t index);
  void _placeCards();
  void _relayout();
  void _pressTest();
  void _confirmExtended(const AutoUserTestOffer& offer);
  void _confirmReset();
  void _showMessage(const std::string& text);

  DiagnosticsActions& _actions;
  std::unique_ptr<Calls> _calls;
  std::string _language;
  const AppLocalizations* _texts;
  DiagnosticsPageModel _model;

  ConnectionViewState _view;
  DiagHistory _history;
  LineTestSnapshot _lineTest;  // never null
  DiagnosticsFacts _facts;
  AppSettings _settings;
  std::optional<int> _liveMtu;
  bool _loggedIn = false;
  std::shared_ptr<const ServerDirectory> _directory;
  DiagLayout _layout;
  bool _laidOut = false;

  QLabel* _title = nullptr;
  QToolButton* _reset = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _content = nullptr;
  QVBoxLayout* _column = nullptr;
  QPushButton* _test = nullptr;
  BusySpinner* _testSpinner = nullptr;
  QLabel* _unavailable = nullptr;
  QLabel* _refused = nullptr;
  QPushButton* _retest = nullptr;
  BusySpinner* _retestSpinner = nullptr;
  QLabel* _retestReason = nullptr;
  QLabel* _retestResult = nullptr;
  QPushButton* _support = nullptr;
  DiagnosticsDeviceState* _deviceState = nullptr;
  DiagnosticsDevicePower* _devicePower = nullptr;
  QLabel* _sizes = nullptr;
  QLabel* _autoUdp = nullptr;
  QLabel* _autoBudget = nullptr;
  QLabel* _setup = nullptr;
  QLabel* _hint = nullptr;
  QWidget* _lineSlot = nullptr;
  QWidget* _lineCard = nullptr;
  QLabel* _empty = nullptr;
  QWidget* _cardsArea = nullptr;
  QGridLayout* _grid = nullptr;
  std::vector<QWidget*> _cards;  // newest first
  std::vector<VpnServer> _servers;
  // Counts the rebuilds: a batch of cards of an earlier one does nothing.
  std::uint64_t _cardsRound = 0;
  // The history index of the card that offers its MTU, when one does.
  std::optional<std::size_t> _offered;
  QPointer<ModalDialog> _dialog;
};

}  // namespace qb::app
