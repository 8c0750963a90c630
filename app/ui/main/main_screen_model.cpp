#include "app/ui/main/main_screen_model.hpp"

#include <utility>

namespace qb::app {

RestrictedQuestion::RestrictedQuestion(Calls calls, std::optional<RestrictedOffer> current)
    : _calls(std::move(calls)), _hadOffer(current.has_value()) {}

void RestrictedQuestion::offerChanged(const std::optional<RestrictedOffer>& offer) {
  const bool had = std::exchange(_hadOffer, offer.has_value());
  if (offer && !had) return _ask(*offer);
  if (!offer && _open) {
    // The offer went while its question was on screen: that dialog closes
    // without an answer. Only that one: a page opened above it meanwhile
    // (the settings, from the popover) stays.
    _open = false;
    ++_dialog;
    if (auto close = std::exchange(_close, nullptr)) close();
  }
  // One offer replacing another asks nothing new.
}

void RestrictedQuestion::_ask(const RestrictedOffer& offer) {
  if (_open || !_calls.open) return;
  _open = true;
  const std::uint64_t dialog = ++_dialog;
  _close = _calls.open(offer, [this, dialog](std::optional<bool> answer) { _answered(dialog, answer); });
}

void RestrictedQuestion::_answered(std::uint64_t dialog, std::optional<bool> answer) {
  if (dialog != _dialog || !_open) return;
  _open = false;
  _close = nullptr;
  if (answer.value_or(false)) {
    if (_calls.accept) _calls.accept();
  } else if (_calls.decline) {
    _calls.decline();
  }
}

std::optional<std::string> ProxyNotice::stateChanged(const ProxyLaneState& next) {
  const int before = _last ? _last->freshUses : 0;
  _last = next;
  if (!next.active || next.freshUses == before) return std::nullopt;
  return next.active->hostPort;
}

MainButton mainButtonOf(const ConnectionViewState& view) {
  const VpnState state = view.vpn.state;
  const bool active = state != VpnState::disconnected && state != VpnState::error;
  if (view.vpn.killSwitchHeld && state == VpnState::error) return {MainButtonAction::connect, !view.busy};
  if (active) return {MainButtonAction::disconnect, true};
  return {MainButtonAction::connect, !view.busy};
}

bool mainStatusActionEnabled(StatusActionKind kind, const ConnectionViewState& view) {
  return kind == StatusActionKind::disconnect || !view.busy;
}

std::optional<UpdateTarget> updateTargetOf(const std::optional<AccountInfo>& account) {
  // This build runs on Linux and is never a store build.
  return updateTargetFor(account ? &*account : nullptr, "linux", false);
}

bool openUpdate(const UpdateTarget& target, const std::function<bool(const std::string&)>& opener) {
  if (!opener) return false;
  for (const auto& uri : target.uris)
    if (opener(uri)) return true;
  return false;
}

}  // namespace qb::app
