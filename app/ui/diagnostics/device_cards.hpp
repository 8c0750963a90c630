#pragma once

// The diagnostics screen's two device lines, centred in the small secondary
// style. DiagnosticsDeviceState hides itself while it has nothing to say.
// DiagnosticsDeviceState ("diagDeviceState") follows the status and asks
// the helper's CPU capabilities once per connected session;
// DiagnosticsDevicePower ("diagDevicePower", "diagDevicePowerAuto") follows
// the power monitor's state and asks for one fresh reading each time it is
// shown; it stays in place with no height, so that showing it still asks.

#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/diagnostics/device_cards_model.hpp"
#include "app/ui/page_life.hpp"

namespace qb::app {

// Asks the helper for its CPU capabilities (on the core thread, see
// engineCpuCaps); `done` gets them, or none, on the GUI thread.
using CpuCapsAsk = std::function<void(std::function<void(std::optional<AutoCpuCaps>)> done)>;

class DiagnosticsDeviceState : public QWidget {
  Q_OBJECT

 public:
  // An empty `ask` leaves the capabilities unknown.
  DiagnosticsDeviceState(const AppLocalizations& texts, CpuCapsAsk ask, QWidget* parent = nullptr);

  void setStatus(const VpnStatus& status);
  QLabel* label() const noexcept { return _label; }

 private:
  void _show();

  const AppLocalizations* _texts;
  CpuCapsAsk _ask;
  EngineCpuCapsSession _session;
  VpnStatus _status;
  QLabel* _label;
  PageLife _life;
};

class DiagnosticsDevicePower : public QWidget {
  Q_OBJECT

 public:
  // `refresh` starts one refresh of the device power reading (on the core
  // thread, see refreshDevicePowerForCard); its result comes back as the
  // next setState.
  DiagnosticsDevicePower(const AppLocalizations& texts, std::function<void()> refresh,
                         QWidget* parent = nullptr);

  void setState(const DevicePowerState& state);
  void setAutoTuning(bool autoTuning);
  QLabel* line() const noexcept { return _line; }
  QLabel* note() const noexcept { return _note; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void _show();

  const AppLocalizations* _texts;
  std::function<void()> _refresh;
  DevicePowerState _state;
  bool _autoTuning = false;
  bool _refreshed = false;
  QLabel* _line;
  QLabel* _note;
};

}  // namespace qb::app
