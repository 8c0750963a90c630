#pragma once

// The tray popover's quick panel without its widgets: what it shows for the
// view state, the login and the settings, and what each control does. Plain
// C++, so that every rule is tested without a display; PopoverPanel only
// draws what this gives and forwards taps here.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/connection_view_state.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/ui/main/status_block.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

// What the panel asks of the rest of the app; each runs on the GUI thread
// and returns at once (the answer is the next view state). Empty members do
// nothing.
struct PopoverCalls {
  // The quick actions: connect or disconnect, and the server choice.
  std::function<void()> toggle;
  std::function<void(ServerChoice)> useServer;
  // The controller's own: end the session (its defaults), answer the
  // restricted-mode offer.
  std::function<void()> disconnect;
  std::function<void()> connectRestricted;
  std::function<void()> declineRestricted;
  // The shell's show-main-window step (DesktopShell::showMainWindow), and
  // the settings button's call (see popoverOpenSettings).
  std::function<void()> openApp;
  std::function<void()> openSettings;
};

// Everything the panel reads, replaced piece by piece as it changes.
struct PopoverInputs {
  ConnectionViewState view;
  bool loggedIn = false;                             // signed in (the privacy notice needs no answer here)
  std::shared_ptr<const ServerDirectory> directory;  // the cached one; null when none
  bool killSwitch = false;                           // the setting
  ServerChoice server = ServerChoice::automatic;     // the stored choice
};

// The restricted-mode question under the status block.
struct PopoverQuestion {
  std::string question;
  std::string cancelLabel;
  std::string confirmLabel;
  bool operator==(const PopoverQuestion&) const = default;
};

struct PopoverSegment {
  ServerChoice choice = ServerChoice::automatic;
  std::string key;  // the segment's object name
  std::string label;
  bool operator==(const PopoverSegment&) const = default;
};

// What the panel shows for one set of inputs.
struct PopoverLook {
  StatusBlock status;
  std::string connectLabel;
  bool connectEnabled = false;
  bool tryAgainEnabled = false;
  std::optional<PopoverQuestion> question;
  // The server switch and the live speed row, only while signed in.
  bool signedInRows = false;
  std::array<PopoverSegment, 3> segments{};
  ServerChoice selected = ServerChoice::automatic;
  std::string openAppLabel;
  bool operator==(const PopoverLook&) const = default;
};

PopoverLook popoverLookOf(const AppLocalizations& texts, const PopoverInputs& inputs);

// The segment keys of the server switch, in their order.
inline constexpr std::array<ServerChoice, 3> kPopoverServerChoices{ServerChoice::automatic,
                                                                   ServerChoice::buc1, ServerChoice::buc2};
std::string popoverSegmentKey(ServerChoice choice);

// The panel's behaviour over its inputs: each control's press checks the
// rule that enables it, so a press that races a change of state does
// nothing rather than the wrong thing.
class PopoverModel {
 public:
  explicit PopoverModel(PopoverCalls calls) : _calls(std::move(calls)) {}

  // A new view state: a new restricted-mode offer may be answered again.
  void setInputs(PopoverInputs inputs);
  const PopoverInputs& inputs() const noexcept { return _inputs; }

  void pressConnect();
  void pressStatusAction(StatusActionKind kind);
  // Another segment than the stored one; the same one does nothing.
  void chooseServer(ServerChoice choice);
  // One answer per offer, here or on the main screen.
  void confirmRestricted();
  void cancelRestricted();
  void pressOpenApp();
  void pressSettings();

 private:
  bool _canAnswer() const;

  PopoverCalls _calls;
  PopoverInputs _inputs;
  bool _answered = false;
};

// The settings button's call: the main window first; then, once it shows,
// the settings screen when the root view still exists and is signed in.
// `showMainWindow` runs its argument after the window shows.
using ShowMainWindow = std::function<void(std::function<void()> done)>;
std::function<void()> popoverOpenSettings(ShowMainWindow showMainWindow,
                                          std::function<bool()> rootMountedAndSignedIn,
                                          std::function<void()> openSettings);

}  // namespace qb::app
