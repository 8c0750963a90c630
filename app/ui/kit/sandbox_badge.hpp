#pragma once

// The mark of a build that talks to an account service other than the
// default one: a small amber "SANDBOX" badge ("sandboxBadge") over the
// bottom-left corner of every page, 6 logical pixels from the edges. The
// badge takes no pointer input, so a click on it reaches the page under it.
// The root view wraps every page; in a build with the default origin the
// page is handed back as it is.
//
// The privacy notice that other platforms show before the login page is
// not built: on Linux it counts as accepted from the start and is never
// shown (kPrivacyNoticeAccepted), and nothing writes its preference.

#include <QLabel>
#include <QWidget>

#include "qb_core/config/api_origin.hpp"

namespace qb::app {

inline constexpr bool kPrivacyNoticeAccepted = true;
inline constexpr int kSandboxBadgeInset = 6;

class SandboxBadgeOverlay : public QWidget {
  Q_OBJECT

 public:
  // `page` itself when `sandboxOrigin` is false; else a new container
  // (parent: the page's parent) that the page fills, with the badge over it.
  static QWidget* wrap(QWidget* page, bool sandboxOrigin = BuildConfig::isSandboxOrigin());

  QWidget* page() const noexcept { return _page; }
  QLabel* badge() const noexcept { return _badge; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SandboxBadgeOverlay(QWidget* page);
  void _place();

  QWidget* _page;
  QLabel* _badge;
};

}  // namespace qb::app
