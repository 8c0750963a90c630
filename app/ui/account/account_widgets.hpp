#pragma once

// Small drawing helpers the account pages share.

#include <QString>
#include <functional>
#include <optional>
#include <string_view>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/text_button.hpp"

class QHBoxLayout;
class QLabel;
class QObject;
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
// The page's title row: a back button ("pageBack", also the Escape key)
// and the title.
QHBoxLayout* titleRow(QWidget* page, QLabel* title, std::function<void()> back);
// A new step's body fades in over 200 ms.
void fadeIn(QWidget* body);

// Queues each task to `context`'s thread: the account calls' road back to
// the pages. The context must outlive the calls (the application object or
// the root view); a page that closed meanwhile drops the answer itself.
std::function<void(std::function<void()>)> queuedTo(QObject* context);

}  // namespace qb::app
