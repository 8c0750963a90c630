#pragma once

// The performance card of the settings page: the Automatic switch and, in
// manual mode, the transports, the TCP ports and the engine's knobs with the
// MTU advice. It draws performanceCardOf (performance_card_model.hpp) on
// every `show` and keeps no copy of the settings: each control hands its
// change to `onChange`, which the settings page runs through
// SettingsController::update on the core thread; the new settings come back
// through `show`. Each control's objectName is its element key.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/settings/performance_card_model.hpp"
#include "app/ui/settings/settings_change.hpp"

namespace qb::app {

class ChipFlow;
class IntField;
class SliderTile;
class Switch;

class PerformanceCard : public Card {
  Q_OBJECT

 public:
  explicit PerformanceCard(QWidget* parent = nullptr);
  ~PerformanceCard() override;

  // The inputs of this moment; the card draws them at once (it stays hidden
  // until the first).
  void show(const PerformanceInputs& inputs);
  using Card::show;
  // "en" or "ro".
  void setLanguage(const std::string& language);

  // Each control's change of the settings, for SettingsController::update.
  std::function<void(SettingsChange)> onChange;
  // The app came back to the foreground while the card exists: the page
  // computes the MTU advice again for the network of that moment.
  std::function<void()> onForeground;

  const PerformanceCardView& view() const noexcept { return _view; }
  int resetCount() const noexcept { return _resetCount; }

 private:
  struct Rows;

  void _build();
  void _buildKnobs();
  void _render();
  void _renderTransports();
  void _renderPorts();
  void _renderKnobs();
  void _emit(SettingsChange change);
  void _knob(const TuningProfile& profile);

  std::string _language = "en";
  const AppLocalizations* _texts;
  std::optional<PerformanceInputs> _inputs;
  PerformanceCardView _view;
  int _resetCount = 0;
  std::unique_ptr<Rows> _rows;
};

}  // namespace qb::app
