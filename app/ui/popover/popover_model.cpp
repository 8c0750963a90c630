/*
 * Works out what the popover shows and whether a press may run its callback. popoverLookOf builds
 * a fresh look from the texts and the inputs, while the press methods test the model's stored
 * inputs; both use connectEnabled and tryAgainEnabled, so a button and its press follow one rule.
 * A press leaves the inputs as they are, and its effect comes back through setInputs. The one
 * thing the model adds is the answered flag.
 */
#include "app/ui/popover/popover_model.hpp"

#include <utility>

#include "app/ui/main/connect_button_model.hpp"
#include "app/ui/main/status_texts.hpp"

namespace qb::app {
namespace {

void call(const std::function<void()>& f) {
  if (f) f();
}

// A session is up or on its way: the button disconnects.
bool sessionActive(VpnState state) noexcept {
  return state != VpnState::disconnected && state != VpnState::error;
}

TextKey segmentText(ServerChoice choice) {
  switch (choice) {
    case ServerChoice::automatic:
      return "serverSwitchAuto";
    case ServerChoice::buc1:
      return "serverSwitchFirst";
    case ServerChoice::buc2:
      return "serverSwitchSecond";
  }
  // Reached by a value that no case names; without it control would run off the end of a non-void
  // function.
  return "serverSwitchAuto";
}

// Busy blocks only a start: disconnected and busy gives false, but a session on its way and busy
// gives true, so that it can still be stopped.
bool connectEnabled(const PopoverInputs& inputs) noexcept {
  return inputs.loggedIn && (sessionActive(inputs.view.vpn.state) || !inputs.view.busy);
}

bool tryAgainEnabled(const PopoverInputs& inputs) noexcept { return inputs.loggedIn && !inputs.view.busy; }

}  // namespace

std::string popoverSegmentKey(ServerChoice choice) { return "popoverServer-" + std::string(name(choice)); }

PopoverLook popoverLookOf(const AppLocalizations& texts, const PopoverInputs& inputs) {
  PopoverLook look;
  // The directory goes in as a raw pointer, null when there is none; inputs keeps it alive during
  // this call.
  const StatusInputs status{.view = inputs.view,
                            .directory = inputs.directory.get(),
                            .killSwitch = inputs.killSwitch,
                            .loggedIn = inputs.loggedIn};
  look.status = statusBlockOf(texts, status);
  look.connectLabel = connectButtonLabel(texts, inputs.view.vpn);
  look.connectEnabled = connectEnabled(inputs);
  look.tryAgainEnabled = tryAgainEnabled(inputs);
  // Depends on the offer alone: the question stays in the look after an answer, until a view
  // without the offer comes.
  if (inputs.view.offer)
    look.question = PopoverQuestion{restrictedQuestion(texts, *inputs.view.offer),
                                    std::string(texts.text("restrictedCancelLabel")),
                                    std::string(restrictedConfirmLabel(texts, *inputs.view.offer))};
  look.signedInRows = inputs.loggedIn;
  for (std::size_t i = 0; i < kPopoverServerChoices.size(); ++i) {
    const ServerChoice choice = kPopoverServerChoices[i];
    look.segments[i] = {choice, popoverSegmentKey(choice), std::string(texts.text(segmentText(choice)))};
  }
  look.selected = inputs.server;
  look.openAppLabel = texts.text("popoverOpenAppLabel");
  return look;
}

void PopoverModel::setInputs(PopoverInputs inputs) {
  // A question answered stays answered until the offer it was about goes:
  // the answer's view state may come a loop turn or two later.
  if (!inputs.view.offer) _answered = false;
  _inputs = std::move(inputs);
}

void PopoverModel::pressConnect() {
  if (connectEnabled(_inputs)) call(_calls.toggle);
}

// Try again shares the toggle callback with the connect button but is refused whenever the view is
// busy; disconnect is passed on in every state.
void PopoverModel::pressStatusAction(StatusActionKind kind) {
  switch (kind) {
    case StatusActionKind::disconnect:
      call(_calls.disconnect);
      return;
    case StatusActionKind::tryAgain:
      if (tryAgainEnabled(_inputs)) call(_calls.toggle);
      return;
  }
}

void PopoverModel::chooseServer(ServerChoice choice) {
  if (!_inputs.loggedIn || choice == _inputs.server) return;
  if (_calls.useServer) _calls.useServer(choice);
}

bool PopoverModel::_canAnswer() const { return _inputs.view.offer.has_value() && !_answered; }

void PopoverModel::confirmRestricted() {
  if (!_canAnswer()) return;
  // Set before the call, because the callback may lead straight back into setInputs; setting it
  // afterwards would undo a reset made there.
  _answered = true;
  call(_calls.connectRestricted);
}

void PopoverModel::cancelRestricted() {
  if (!_canAnswer()) return;
  _answered = true;
  call(_calls.declineRestricted);
}

void PopoverModel::pressOpenApp() { call(_calls.openApp); }

void PopoverModel::pressSettings() { call(_calls.openSettings); }

std::function<void()> popoverOpenSettings(ShowMainWindow showMainWindow,
                                          std::function<bool()> rootMountedAndSignedIn,
                                          std::function<void()> openSettings) {
  return [show = std::move(showMainWindow), ready = std::move(rootMountedAndSignedIn),
          open = std::move(openSettings)] {
    auto after = [ready, open] {
      // Asked when the window has shown and not at the press, since the user may have signed out
      // in between. An empty ready counts as no.
      if (ready && ready() && open) open();
    };
    if (show)
      show(after);
    else
      after();
  };
}

}  // namespace qb::app
