#pragma once

// The tray popover's quick panel ("popover"): the logo and the settings
// button, the connect button with the status block and the restricted-mode
// question, the server switch and the live speed while signed in, and the
// button that opens the main window. A thin widget over PopoverModel: each
// element's object name is its key ("popoverStatus", "popoverServer", ...).
// It holds no state of its own beyond the last inputs it was given.

#include <QFrame>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/view_state_bridge.hpp"
#include "app/ui/popover/popover_model.hpp"
#include "qb_core/speed/speed_meter.hpp"

class QLabel;
class QPushButton;
class QAbstractButton;
class QScrollArea;

namespace qb::app {

class BrandLogo;
class ConnectButton;
class LiveSpeed;
class SegmentedControl;
class StatusBlockView;
class StatusTextLine;

class PopoverPanel : public QFrame {
  Q_OBJECT

 public:
  // `language` is "en" or "ro".
  PopoverPanel(PopoverCalls calls, std::string language, QWidget* parent = nullptr);
  ~PopoverPanel() override;

  // The inputs, on the GUI thread; each redraws what it changes.
  void setViewState(const ViewSnapshot& snapshot);
  void setLoggedIn(bool loggedIn);
  void setLanguage(const std::string& language);
  void setServer(ServerChoice server);
  void setDirectory(std::shared_ptr<const ServerDirectory> directory);
  void setKillSwitch(bool killSwitch);
  void setSpeed(const SpeedView& view);

  const PopoverModel& model() const noexcept { return _model; }
  const PopoverLook& look() const noexcept { return _look; }
  const std::string& language() const noexcept { return _language; }
  // How often the panel drew its look; a hidden panel draws nothing and
  // catches up once when it shows.
  int renders() const noexcept { return _renders; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  void _buildQuestion(QWidget* parent);
  void _update(PopoverInputs inputs);
  void _render();

  PopoverModel _model;
  std::string _language;
  PopoverLook _look;
  // The panel is hidden (a popover not open) and behind its inputs: the
  // last speed waits here.
  bool _behind = false;
  std::optional<SpeedView> _pendingSpeed;
  int _renders = 0;
  BrandLogo* _logo = nullptr;
  QAbstractButton* _settings = nullptr;
  QScrollArea* _scroll = nullptr;
  ConnectButton* _connect = nullptr;
  StatusBlockView* _status = nullptr;
  QWidget* _question = nullptr;
  StatusTextLine* _questionText = nullptr;
  QPushButton* _cancel = nullptr;
  QPushButton* _confirm = nullptr;
  SegmentedControl* _server = nullptr;
  QWidget* _speedGap = nullptr;
  LiveSpeed* _speed = nullptr;
  QWidget* _bottomGap = nullptr;
  QPushButton* _openApp = nullptr;
};

}  // namespace qb::app
