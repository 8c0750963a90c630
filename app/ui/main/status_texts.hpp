#pragma once

// The words the screens use for the connection: the engine state, the one
// line of a connect error, the restricted-mode question and the route being
// tried, and the labels of the server and the transport. Plain C++, pure:
// the status block, the popover and the restricted dialog all ask here.

#include <optional>
#include <string>
#include <string_view>

#include "app/connection/connection_view_state.hpp"
#include "app/l10n/app_localizations.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

// Labels that are names, the same in both languages.
inline constexpr std::string_view kUnknownServerLabel = "Server —";
inline constexpr std::string_view kCdnLaneLabel = "WSS CDN";
inline constexpr std::string_view kRelayLaneLabel = "Cloud Relay";

// The longest server name or id a line shows, in characters; a longer one
// ends in "…" so that the texts stay inside their boxes.
inline constexpr std::size_t kMaxServerLabelChars = 40;

// The text of the engine state (the error state reads as disconnected: the
// status block reads errors itself).
std::string_view vpnStateText(const AppLocalizations& texts, const VpnStatus& status);

// The one-line text of the view state's connect error, or none.
std::optional<std::string> connectErrorText(const AppLocalizations& texts, const ConnectionViewState& view);

// The restricted-mode dialog: its title, question and confirm button.
std::string_view restrictedTitle(const AppLocalizations& texts, const RestrictedOffer& offer);
std::string restrictedQuestion(const AppLocalizations& texts, const RestrictedOffer& offer);
std::string_view restrictedConfirmLabel(const AppLocalizations& texts, const RestrictedOffer& offer);

// What an Automatic plan is trying while it connects, when it left the usual
// lanes; none otherwise.
std::optional<std::string> autoPlanLineText(const AppLocalizations& texts, const VpnStatus& status);
// The restricted route line: the plan's, else the walk's progress, else
// "Restricted mode" while connected in a restricted mode.
std::optional<std::string> restrictedLineText(const AppLocalizations& texts, const ConnectionViewState& view);

// The server the status is about: the status's id, or the selected one while
// connecting without one; looked up in the directory, or among the built-in
// servers without one.
std::optional<VpnServer> displayServerForStatus(const VpnStatus& status,
                                                const std::optional<std::string>& selectedServerId,
                                                const ServerDirectory* directory);

// The name of the server the session reports, or its id when that is plain,
// else "Server —": never a host name or an address, never longer than
// kMaxServerLabelChars characters.
std::string reportedNodeLabel(const AppLocalizations& texts, const VpnStatus& status,
                              const ServerDirectory* directory);

// The name of a server fit for a line: control characters dropped, bounded
// in length; none when it is empty or reads as a host name or an address.
std::optional<std::string> serverDisplayName(std::string_view name);
// A server id fit for a line: the id when plain (no "." or ":"), bounded in
// length; else "Server —".
std::string serverIdLabel(std::string_view id);

// The label of the session's transport ("TCP", "WSS CDN", "Cloud Relay"), or
// none.
std::optional<std::string> transportLabel(const AppLocalizations& texts, const VpnStatus& status);

}  // namespace qb::app
