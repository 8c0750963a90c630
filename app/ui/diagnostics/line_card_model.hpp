#pragma once

// What the line test card shows: which server was chosen, the note when
// another point measured or nothing answered, when it ran, the speeds, the
// path MTU outside the tunnel and the errors. Plain C++ over the line test
// state.

#include <optional>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/diagnostics/card_rows.hpp"

namespace qb::app {

// app/connection/line_test_controller.hpp; declared only, so that the
// widget headers stay readable to moc.
struct LineTestState;

struct LineCardView {
  std::vector<CardRow> rows;
  bool operator==(const LineCardView&) const = default;
};

// None for a state without an outcome: the card is not shown.
std::optional<LineCardView> lineCardView(const AppLocalizations& texts, const LineTestState& state);

}  // namespace qb::app
