#include "app/ui/popover/popover_panel.hpp"

#include <QPaintEvent>

namespace qb::app {

PopoverPanel::PopoverPanel(PopoverCalls calls, std::string language, QWidget* parent)
    : QFrame(parent), _model(std::move(calls)), _language(std::move(language)) {
  setObjectName("popover");
}

PopoverPanel::~PopoverPanel() = default;

void PopoverPanel::setViewState(const ViewSnapshot& snapshot) {
  if (!snapshot) return;
  PopoverInputs inputs = _model.inputs();
  inputs.view = *snapshot;
  _update(std::move(inputs));
}

void PopoverPanel::setLoggedIn(bool loggedIn) {
  PopoverInputs inputs = _model.inputs();
  inputs.loggedIn = loggedIn;
  _update(std::move(inputs));
}

void PopoverPanel::setLanguage(const std::string& language) {
  _language = language;
  _render();
}

void PopoverPanel::setServer(ServerChoice server) {
  PopoverInputs inputs = _model.inputs();
  inputs.server = server;
  _update(std::move(inputs));
}

void PopoverPanel::setDirectory(std::shared_ptr<const ServerDirectory> directory) {
  PopoverInputs inputs = _model.inputs();
  inputs.directory = std::move(directory);
  _update(std::move(inputs));
}

void PopoverPanel::setKillSwitch(bool killSwitch) {
  PopoverInputs inputs = _model.inputs();
  inputs.killSwitch = killSwitch;
  _update(std::move(inputs));
}

void PopoverPanel::setSpeed(const SpeedView&) {}

void PopoverPanel::paintEvent(QPaintEvent* event) { QFrame::paintEvent(event); }

void PopoverPanel::changeEvent(QEvent* event) { QFrame::changeEvent(event); }

void PopoverPanel::_build() {}

void PopoverPanel::_update(PopoverInputs inputs) {
  _model.setInputs(std::move(inputs));
  _render();
}

void PopoverPanel::_render() { _look = popoverLookOf(lookupAppLocalizations(_language), _model.inputs()); }

}  // namespace qb::app
