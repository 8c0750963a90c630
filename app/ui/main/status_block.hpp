#pragma once

// The one summary of the connection under the connect button, on the main
// screen and in the popover alike: a title, a tone, a detail line, the time
// since the session came up, at most one note and at most one action. Plain
// C++ derived from the view state on every build; StatusBlockView draws it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/theme/theme_colors.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/servers/server_directory.hpp"

namespace qb::app {

enum class StatusTone { error, info, neutral, progress, success, warning };
// In the order notes are sorted by.
enum class StatusNoteKind { killSwitchHeld, proxyBypassed, restricted, killSwitchForced, deviation };
enum class StatusActionKind { disconnect, tryAgain };
// The small pictures of notes and buttons.
enum class StatusIcon { lock, alternativeRoute, route, shield, info, speed, split };

std::string_view name(StatusTone tone) noexcept;
std::string_view name(StatusNoteKind kind) noexcept;
std::string_view name(StatusActionKind kind) noexcept;
// "StatusTone.error"
std::string toString(StatusTone tone);
std::string toString(StatusNoteKind kind);
std::string toString(StatusActionKind kind);

struct StatusNote {
  StatusNoteKind kind = StatusNoteKind::deviation;
  StatusIcon icon = StatusIcon::info;
  std::string text;
  std::optional<std::string> detail;
  StatusTone tone = StatusTone::info;
  std::string key;  // the element key of the drawn note
  bool operator==(const StatusNote&) const = default;
};

struct StatusAction {
  StatusActionKind kind = StatusActionKind::tryAgain;
  std::string label;
  std::string key;  // the element key of the drawn button
  bool operator==(const StatusAction&) const = default;
};

struct StatusBlock {
  std::string title;
  StatusTone tone = StatusTone::neutral;
  std::optional<std::string> detail;
  std::optional<StatusNote> note;
  std::optional<StatusAction> action;
  std::optional<VpnStatus::Time> connectedSince;
  bool operator==(const StatusBlock&) const = default;

  // "StatusBlock(Protected [StatusTone.success] / nl-2 · TCP / null / null)"
  std::string toString() const;
};

struct StatusInputs {
  const ConnectionViewState& view;
  const ServerDirectory* directory = nullptr;  // the cached one, if any
  bool killSwitch = false;                     // the setting
  bool loggedIn = false;
};

// The kill switch keeps traffic blocked while the session is down.
bool killSwitchHoldsTraffic(const VpnStatus& status) noexcept;

// Every note that holds, sorted by kind (notes of one kind keep their order).
std::vector<StatusNote> statusNotesOf(const AppLocalizations& texts, const StatusInputs& inputs);

StatusBlock statusBlockOf(const AppLocalizations& texts, const StatusInputs& inputs);

// The colour of a tone (ARGB) in a look: the title's, the note icon's, and
// at 10 % the note's background.
std::uint32_t statusToneArgb(StatusTone tone, ColorScheme scheme) noexcept;

}  // namespace qb::app
