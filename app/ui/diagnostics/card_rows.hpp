#pragma once

// The rows the diagnostics cards show, as plain C++: each card's model
// gives its rows top to bottom and the widget only draws them, so what a
// card says is tested without a display.

#include <string>
#include <utility>
#include <vector>

namespace qb::app {

// The colour role a row is drawn in; the widget maps it to the theme.
enum class CardTone { normal, secondary, accent, error };

// The small value chips' icons.
enum class MetricIcon { down, up, timer };

struct MetricItem {
  MetricIcon icon = MetricIcon::down;
  std::string text;
  bool operator==(const MetricItem&) const = default;
};

enum class CardRowKind {
  text,        // a line of text
  errorChip,   // a compact chip in the error-container colours
  gap,         // 8 logical pixels of space
  metrics,     // a wrapping row of metric chips
  textAction,  // a line with a text button at its other end
};

struct CardRow {
  CardRowKind kind = CardRowKind::text;
  std::string key;  // the element key (object name)
  std::string text;
  CardTone tone = CardTone::normal;
  bool small = false;   // the smaller size
  bool strong = false;  // semi-bold
  std::vector<MetricItem> metrics;
  std::string actionKey;   // textAction: the button's element key
  std::string actionText;  // textAction: the button's text
  bool operator==(const CardRow&) const = default;
};

inline CardRow cardTextRow(std::string key, std::string text, CardTone tone = CardTone::normal,
                           bool small = false) {
  CardRow row;
  row.key = std::move(key);
  row.text = std::move(text);
  row.tone = tone;
  row.small = small;
  return row;
}

inline CardRow cardGapRow() {
  CardRow row;
  row.kind = CardRowKind::gap;
  return row;
}

}  // namespace qb::app
