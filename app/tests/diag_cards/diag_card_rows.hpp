#pragma once

// Reading a card's rows back in the cards' tests.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/diagnostics/card_rows.hpp"

namespace qb::app::testing {

inline std::optional<CardRow> rowOf(const std::vector<CardRow>& rows, const std::string& key) {
  const auto found =
      std::find_if(rows.begin(), rows.end(), [&](const CardRow& row) { return row.key == key; });
  if (found == rows.end()) return std::nullopt;
  return *found;
}

// The keys in order; gaps read "(gap)".
inline std::vector<std::string> rowKeys(const std::vector<CardRow>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.kind == CardRowKind::gap ? "(gap)" : row.key);
  return keys;
}

// Every text the rows show, the buttons' and chips' included.
inline std::string allRowText(const std::vector<CardRow>& rows) {
  std::string all;
  for (const auto& row : rows) {
    all += row.text + "\n" + row.actionText + "\n";
    for (const auto& item : row.metrics) all += item.text + "\n";
  }
  return all;
}

}  // namespace qb::app::testing
