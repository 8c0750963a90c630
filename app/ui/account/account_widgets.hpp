#pragma once

// Small drawing helpers the account pages share.

#include <QString>
#include <optional>
#include <string_view>

#include "app/l10n/app_localizations.hpp"

class QLabel;
class QWidget;

namespace qb::app {

inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A label that wraps its lines.
QLabel* wrappedLabel(QWidget* parent);
// A hidden wrapped label named `name`, for a message in the error colour.
QLabel* errorLabel(QWidget* parent, const char* name);
// Shows the message of `key` in the look's error colour, or hides the label.
void showError(QLabel* label, const std::optional<TextKey>& key, const AppLocalizations& texts);
// A new step's body fades in over 200 ms.
void fadeIn(QWidget* body);

}  // namespace qb::app
