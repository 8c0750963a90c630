#pragma once

// The main window: the page the start-up gives it (the root view) over the
// connection's state from the latest snapshot, and its notices. It knows no
// page of its own, so the screens sit above it and not under it.

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

#include "app/l10n/app_texts.hpp"
#include "app/runtime/view_state_bridge.hpp"

namespace qb::app {

class AppWindow : public QWidget {
  Q_OBJECT

 public:
  AppWindow(ViewStateBridge& bridge, QWidget* parent = nullptr);

  // The page the window shows, in place of its state line, filling it; the
  // window takes it. Only the first page is taken.
  void setPage(QWidget* page);
  QWidget* page() const noexcept { return _page; }
  // The notices' language, "en" or "ro".
  void setLanguage(const std::string& language) { _language = language; }
  const std::string& language() const noexcept { return _language; }
  QString stateText() const { return _state->text(); }
  // A short notice in the screens' language as a snack bar: now when the
  // window is shown, else when it is next shown (a change made from the tray
  // while the window is hidden is told when the user opens it).
  void showNotice(TextKey key);
  // The snack bar's text on this window, or empty.
  QString noticeText() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _show(const ViewSnapshot& snapshot);
  void _postNotice(TextKey key);

  std::optional<TextKey> _pendingNotice;

  QWidget* _page = nullptr;
  QLabel* _state;
  std::string _language = "en";
};

}  // namespace qb::app
