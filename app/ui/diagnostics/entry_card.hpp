#pragma once

// The diagnostics screen's result cards: EntryCard (one session of the
// history) and the shared MetricChip (an icon and a value). Both draw the
// rows their model gives and keep nothing of their own.

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "app/theme/theme_colors.hpp"
#include "app/ui/diagnostics/card_rows.hpp"
#include "app/ui/diagnostics/entry_card_model.hpp"
#include "app/ui/kit/card.hpp"

namespace qb::app {

// An icon 15 high in the primary colour, a gap of 3, then the text in
// semi-bold with tabular digits.
class MetricChip : public QWidget {
  Q_OBJECT

 public:
  MetricChip(const MetricItem& item, QWidget* parent = nullptr);
  QString text() const;

 private:
  void _paintIcon();

  MetricIcon _icon;
  ColorScheme _look = ColorScheme::light;
  QLabel* _image;
  QLabel* _text;
};

// Lays `rows` into `column` (a card's body), each row's widget named by its
// key. `action` runs from a textAction row's button.
void addCardRows(QVBoxLayout* column, const std::vector<CardRow>& rows,
                 const std::function<void()>& action = {});

class EntryCard : public Card {
  Q_OBJECT

 public:
  // `useMtu`: the use-as-MTU action the screen gives to at most one card;
  // empty for none. `servers`: see entryCardServers.
  EntryCard(const AppLocalizations& texts, const DiagnosticsEntry& entry,
            const std::vector<VpnServer>& servers, std::function<void()> useMtu = {},
            QWidget* parent = nullptr);

  const EntryCardView& view() const noexcept { return _view; }

 private:
  EntryCardView _view;
  std::function<void()> _useMtu;
};

}  // namespace qb::app
