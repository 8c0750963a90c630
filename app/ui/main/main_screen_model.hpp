#pragma once

// What the main screen decides without drawing: the restricted-mode
// question's life, the message when a found proxy goes into use, and the
// update notice's target and how it opens. Plain C++, tested without a
// display; the widgets call in with each new state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/view_records.hpp"
#include "app/ui/main/status_block.hpp"
#include "qb_core/account/account_info.hpp"
#include "qb_core/proxy/proxy_lane.hpp"

namespace qb::app {

// The restricted-mode question: one dialog when an offer appears, the
// user's answer given once, and the dialog closed without an answer when
// the offer goes first.
class RestrictedQuestion {
 public:
  // Called with the dialog's answer when it closes: true to force the
  // connection, false or none (closed otherwise) to decline.
  using Answered = std::function<void(std::optional<bool> answer)>;
  // Shows the dialog for `offer`; the returned operation closes that very
  // dialog (and nothing else) without an answer.
  using Open = std::function<std::function<void()>(const RestrictedOffer& offer, Answered answered)>;

  struct Calls {
    Open open;
    std::function<void()> accept;   // connect in restricted mode
    std::function<void()> decline;  // drop the offer
  };

  // `current` is the offer at the screen's creation: the question opens only
  // for an offer that appears later.
  RestrictedQuestion(Calls calls, std::optional<RestrictedOffer> current);

  // The view state's offer, on every new state.
  void offerChanged(const std::optional<RestrictedOffer>& offer);
  bool isOpen() const noexcept { return _open; }

 private:
  void _ask(const RestrictedOffer& offer);
  void _answered(std::uint64_t dialog, std::optional<bool> answer);

  Calls _calls;
  bool _hadOffer;
  bool _open = false;
  // Which dialog is the open one: the answer of a dialog that was closed
  // for a vanished offer (possibly later, in another loop step) finds
  // another number and does nothing.
  std::uint64_t _dialog = 0;
  std::function<void()> _close;
};

// The message when a freshly found proxy goes into use: the proxy's
// "host:port" when the new state has a proxy in use and its count of fresh
// proxies differs from the last state's (0 before any state), else none.
class ProxyNotice {
 public:
  explicit ProxyNotice(std::optional<ProxyLaneState> current) : _last(std::move(current)) {}
  std::optional<std::string> stateChanged(const ProxyLaneState& next);

 private:
  std::optional<ProxyLaneState> _last;
};

// What the connect button does on this screen and whether it may be
// pressed: the held kill switch after an error starts a normal connect
// (the button reads "Reconnect"); a session that is neither disconnected nor
// failed disconnects and can always be ended; otherwise it connects, only
// while nothing is under way.
enum class MainButtonAction { connect, disconnect };
struct MainButton {
  MainButtonAction action = MainButtonAction::connect;
  bool enabled = true;
  bool operator==(const MainButton&) const = default;
};
MainButton mainButtonOf(const ConnectionViewState& view);

// The status block's action on this screen: disconnect always, try again
// only while nothing is under way.
bool mainStatusActionEnabled(StatusActionKind kind, const ConnectionViewState& view);

// The update notice's target: an announced update whose address this
// desktop can open (a web address with a host), else none.
std::optional<UpdateTarget> updateTargetOf(const std::optional<AccountInfo>& account);

// Offers the target's addresses to `opener` one by one, in their order,
// until one opens; the rest are not tried. False when none opened.
bool openUpdate(const UpdateTarget& target, const std::function<bool(const std::string&)>& opener);

}  // namespace qb::app
