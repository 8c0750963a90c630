#pragma once

// The line test card ("line-test"): the last line test's result, tinted in
// the secondary-container colour. The screen places it only for a state
// with an outcome; for one without, it stays empty.

#include "app/l10n/app_localizations.hpp"
#include "app/ui/diagnostics/line_card_model.hpp"
#include "app/ui/kit/card.hpp"

namespace qb::app {

class LineCard : public Card {
  Q_OBJECT

 public:
  LineCard(const AppLocalizations& texts, const LineTestState& state, QWidget* parent = nullptr);

  const std::optional<LineCardView>& view() const noexcept { return _view; }

 protected:
  // The tint, drawn rather than styled: a style sheet of its own would cut
  // the card off the app's palette changes.
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<LineCardView> _view;
};

}  // namespace qb::app
