/*
 * Gathers on the core thread what the settings pages show and publishes it as one SettingsFacts
 * whenever it differs from the last one sent. View and settings listeners lead to _send, which
 * rebuilds the facts from the controller, the cached account and the answers kept in Shared. The
 * capabilities and the MTU advice come from coroutines that may outlast the source, so they hold
 * Shared themselves and check its alive flag after each wait, before they store an answer or use
 * `this` again.
 */
#include "app/ui/settings/settings_feed_source.hpp"

#include <boost/json/serialize.hpp>
#include <utility>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

// What the coroutines share with the source; they touch the source only
// while `alive`.
struct SettingsFeedSource::Shared {
  bool alive = true;
  bool capsKnown = false;
  bool capsAsking = false;
  CapabilitySet caps;
  std::optional<ManualMtuAdvice> advice;
  bool adviceAsking = false;
  bool adviceAgain = false;
};

namespace {

// No account gives the empty text, which no JSON text equals, so gaining or losing an account
// counts as a change.
std::string settingsFeedAccountText(const std::optional<AccountInfo>& account) {
  return account ? boost::json::serialize(account->toJson()) : std::string();
}

// A field added to SettingsFacts must be compared here too, or a change in it alone is not
// published.
bool settingsFeedSame(const SettingsFacts& a, const SettingsFacts& b) {
  return a.settings == b.settings && a.capsKnown == b.capsKnown && a.caps == b.caps &&
         a.mtuAdvice == b.mtuAdvice && a.tuningDiffers == b.tuningDiffers &&
         settingsFeedAccountText(a.cachedAccount) == settingsFeedAccountText(b.cachedAccount);
}

}  // namespace

SettingsFeedSource::SettingsFeedSource(ConnectionController& controller, SettingsFeed& feed)
    : _controller(controller), _feed(feed), _shared(std::make_shared<Shared>()) {
  _viewSub = controller.listen([this](const ConnectionViewState&, const ConnectionViewState&) { _onView(); });
  if (const auto& settings = controller.deps().settingsController)
    _settingsSub =
        settings->observable().listen([this](const AppSettings&, const AppSettings&) { _onSettings(); });
  _askCapabilities();
  _onView();
  _onSettings();
}

void SettingsFeedSource::dispose() {
  _shared->alive = false;
  _viewSub.cancel();
  _settingsSub.cancel();
}

void SettingsFeedSource::_askCapabilities() {
  if (_shared->capsKnown || _shared->capsAsking || !_shared->alive) return;
  _shared->capsAsking = true;
  rt::spawn(_controller.deps().executor, [this, shared = _shared]() -> asio::awaitable<void> {
    CapabilitySet caps;
    try {
      caps = co_await _controller.engineCapabilities();
    } catch (const std::exception&) {
      caps = {};
    }
    if (!shared->alive) co_return;
    shared->capsAsking = false;
    // An engine that has not answered is asked again with the next view.
    if (caps.empty()) co_return;
    shared->capsKnown = true;
    shared->caps = std::move(caps);
    _send();
  });
}

void SettingsFeedSource::_onView() {
  const ConnectionViewState& view = _controller.state();
  // The cache is written when the account changes, so it is read again then.
  std::string accountText = settingsFeedAccountText(view.account);
  // _cacheReadFor starts unset, which differs even from the empty text, so the first view reads
  // the cache with no account too.
  if (_cacheReadFor != accountText) {
    _cacheReadFor = std::move(accountText);
    _cached.reset();
    if (const auto& store = _controller.deps().settings) {
      try {
        _cached = store->loadAccountCache();
      } catch (const std::exception&) {
        _cached.reset();
      }
    }
  }
  // The advice is for the session: asked again when it starts or ends.
  if (_lastVpn != view.vpn.state) {
    // The first view only records the state; the constructor's _onSettings asks for the first
    // advice.
    const bool first = !_lastVpn.has_value();
    _lastVpn = view.vpn.state;
    if (!first) refreshAdvice();
  }
  _askCapabilities();
  _send();
}

void SettingsFeedSource::_onSettings() {
  refreshAdvice();
  _send();
}

void SettingsFeedSource::refreshAdvice() {
  const auto& settings = _controller.deps().settingsController;
  if (!_shared->alive || !settings) return;
  if (settings->state().autoTuning) {
    _shared->advice.reset();
    return;
  }
  if (_shared->adviceAsking) {
    _shared->adviceAgain = true;
    return;
  }
  _shared->adviceAsking = true;
  rt::spawn(_controller.deps().executor, [this, shared = _shared]() -> asio::awaitable<void> {
    do {
      // Cleared before the question: two changes during the wait set it again and cost one more
      // round, not two, with the latest settings.
      shared->adviceAgain = false;
      // Copied, because the settings may change during the wait; autoTuning is read afresh after
      // it, so a late answer is dropped once automatic tuning is on.
      const AppSettings asked = _controller.deps().settingsController->state();
      std::optional<ManualMtuAdvice> advice;
      try {
        advice = co_await _controller.manualMtuAdvice(asked);
      } catch (const std::exception&) {
        advice.reset();  // a failed question shows no advice
      }
      if (!shared->alive) co_return;
      shared->advice = _controller.deps().settingsController->state().autoTuning ? std::nullopt : advice;
    } while (shared->adviceAgain);
    shared->adviceAsking = false;
    _send();
  });
}

void SettingsFeedSource::_send() {
  if (!_shared->alive) return;
  SettingsFacts facts;
  if (const auto& settings = _controller.deps().settingsController) facts.settings = settings->state();
  facts.capsKnown = _shared->capsKnown;
  if (facts.capsKnown) facts.caps = _shared->caps;
  if (!facts.settings.autoTuning) facts.mtuAdvice = _shared->advice;
  facts.tuningDiffers = _controller.state().vpn.state == VpnState::connected &&
                        _controller.tuningDiffersFromSession(facts.settings);
  facts.cachedAccount = _cached;
  if (_sent && settingsFeedSame(*_sent, facts)) return;
  // Copied before facts is moved into the feed, as the next call compares with it.
  _sent = facts;
  _feed.publish(std::move(facts));
}

}  // namespace qb::app
