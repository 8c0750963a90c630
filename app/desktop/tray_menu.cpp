#include "app/desktop/tray_menu.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <string>
#include <utility>

namespace qb::app {

namespace {

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Takes the menu's entries out, its submenus' too, without deleting them:
// the toolkit frees the tray's bus item of an entry when the entry is
// removed, not when its menu is deleted. The entries go with the menu, their
// parent; one of them may be the click that runs this.
void detachTrayEntries(QMenu& menu) {
  const QList<QAction*> actions = menu.actions();
  for (QAction* action : actions) {
    if (QMenu* sub = action->menu<QMenu*>()) detachTrayEntries(*sub);
    menu.removeAction(action);
  }
}

// True when the menu holds the entries' shape: the same keys, separators,
// submenus and check items in the same order.
bool sameTrayShape(const QMenu& menu, const std::vector<TrayMenuEntry>& entries) {
  const QList<QAction*> actions = menu.actions();
  if (actions.size() != static_cast<qsizetype>(entries.size())) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrayMenuEntry& entry = entries[i];
    const QAction* action = actions[static_cast<qsizetype>(i)];
    if (entry.separator != action->isSeparator()) return false;
    if (entry.separator) continue;
    if (action->objectName() != qtext(entry.key)) return false;
    const QMenu* sub = action->menu<QMenu*>();
    if ((sub != nullptr) != !entry.children.empty()) return false;
    if (sub && !sameTrayShape(*sub, entry.children)) return false;
    if (!sub && action->isCheckable() != entry.checked.has_value()) return false;
  }
  return true;
}

void updateTrayTexts(QMenu& menu, const std::vector<TrayMenuEntry>& entries) {
  const QList<QAction*> actions = menu.actions();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrayMenuEntry& entry = entries[i];
    QAction* action = actions[static_cast<qsizetype>(i)];
    if (entry.separator) continue;
    if (action->text() != qtext(entry.label)) action->setText(qtext(entry.label));
    if (QMenu* sub = action->menu<QMenu*>()) {
      updateTrayTexts(*sub, entry.children);
      continue;
    }
    if (action->isEnabled() != entry.enabled) action->setEnabled(entry.enabled);
    if (entry.checked && action->isChecked() != *entry.checked) action->setChecked(*entry.checked);
  }
}

// Empties the menu; its submenus go with their items (taken out first, so
// that their bus items go too).
void clearTrayMenu(QMenu& menu) {
  std::vector<QMenu*> subs;
  for (QAction* action : menu.actions())
    if (QMenu* sub = action->menu<QMenu*>()) subs.push_back(sub);
  for (QMenu* sub : subs) detachTrayEntries(*sub);
  menu.clear();
  // Later, not now: a submenu's own click may be what runs this.
  for (QMenu* sub : subs) sub->deleteLater();
}

}  // namespace

TrayMenu::TrayMenu(std::function<void(std::string_view)> clicked)
    : _clicked(std::move(clicked)), _menu(std::make_unique<QMenu>()) {}

TrayMenu::~TrayMenu() { detachTrayEntries(*_menu); }

void TrayMenu::endLater() {
  if (std::exchange(_ended, true)) return;
  detachTrayEntries(*_menu);
  _shown.clear();
  deleteLater();
}

void TrayMenu::show(const std::vector<TrayMenuEntry>& entries) {
  if (_ended) return;
  _shown = entries;
  if (sameTrayShape(*_menu, entries)) {
    updateTrayTexts(*_menu, entries);
    return;
  }
  clearTrayMenu(*_menu);
  _fill(*_menu, entries);
}

void TrayMenu::_fill(QMenu& into, const std::vector<TrayMenuEntry>& entries) {
  for (const TrayMenuEntry& entry : entries) {
    if (entry.separator) {
      into.addSeparator();
    } else if (!entry.children.empty()) {
      QMenu* sub = into.addMenu(qtext(entry.label));
      sub->menuAction()->setObjectName(qtext(entry.key));
      _fill(*sub, entry.children);
    } else {
      QAction* action = into.addAction(qtext(entry.label));
      action->setObjectName(qtext(entry.key));
      action->setEnabled(entry.enabled);
      if (entry.checked) {
        action->setCheckable(true);
        action->setChecked(*entry.checked);
      }
      // The toolkit flips a check item on its click, the chosen one too;
      // the checks follow the server setting alone, so they are put back
      // as sent and the render after a change of the setting moves them.
      QObject::connect(action, &QAction::triggered, this, [this, key = entry.key] {
        const QPointer<TrayMenu> self(this);
        if (_clicked) _clicked(key);
        if (self && !_ended) updateTrayTexts(*_menu, _shown);
      });
    }
  }
}

QStringList TrayMenu::texts() const {
  QStringList out;
  for (const QAction* action : _menu->actions())
    if (!action->isSeparator()) out << action->text();
  return out;
}

}  // namespace qb::app
