#pragma once

// The tray icon's menu over QMenu: one menu for the tray's whole life,
// changed in place. Handing the tray a new menu makes the toolkit replace
// the bus object that serves it, and a tray host reading the old object at
// that moment read freed memory. Owns the menu and the entries it holds;
// GUI thread, made and ended with the tray icon by the desktop shell.

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/desktop/tray_presenter.hpp"

class QMenu;

namespace qb::app {

class TrayMenu : public QObject {
 public:
  // `clicked` runs with the key of each entry the user picks.
  explicit TrayMenu(std::function<void(std::string_view)> clicked);
  // The entries are taken out first: the toolkit frees the tray's bus item
  // of an entry when the entry is removed, not when its menu is deleted.
  ~TrayMenu() override;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // What the tray icon takes as its context menu.
  QMenu* menu() const noexcept { return _menu.get(); }
  // The menu holds `entries`: their texts, enabled states and checks set in
  // place when the shape is the same, else the menu is filled anew.
  void show(const std::vector<TrayMenuEntry>& entries);
  // The entries as shown, separators left out.
  QStringList texts() const;
  // Empties the menu now and ends it later: a click in it may be what
  // runs this. Nothing is shown or clicked from then on.
  void endLater();

 private:
  void _fill(QMenu& into, const std::vector<TrayMenuEntry>& entries);

  std::function<void(std::string_view)> _clicked;
  std::unique_ptr<QMenu> _menu;
  // The entries the menu holds now.
  std::vector<TrayMenuEntry> _shown;
  bool _ended = false;
};

}  // namespace qb::app
