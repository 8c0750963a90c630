#pragma once

// The texts of the live session's lane notes, from the app's text table.

#include <string_view>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/optimizer/lane_notes.hpp"

namespace qb::app {

constexpr TextKey laneNoteTextKey(SessionLaneNote note) {
  switch (note) {
    case SessionLaneNote::udpAccelNotStarted:
      return "laneNoteUdpNotStarted";
    case SessionLaneNote::udpAccelUnsupported:
      return "laneNoteUdpUnsupported";
    case SessionLaneNote::compressionCostsSpeed:
      return "laneNoteCompression";
    case SessionLaneNote::halfBelowFour:
      break;
  }
  return "laneNoteHalfBelowFour";
}

// The note's text in the language of `texts`.
inline std::string_view laneNoteText(SessionLaneNote note, const AppLocalizations& texts) {
  return texts.text(laneNoteTextKey(note));
}

}  // namespace qb::app
