#pragma once

// The pieces that serve the app on other platforms, inert on Linux so that
// the root view and the main screen keep their shape: the warning banner
// about another edition of the app (Windows) and the system-extension setup
// page (macOS). On Linux the other-edition provider answers nothing without
// asking the "net.quillbarrow/variant" channel, the banner takes no space,
// and no setup request ever comes, so the setup page never opens.

#include <QWidget>
#include <optional>

#include "app/connection/connection_deps.hpp"

namespace qb::app {

enum class OtherVariantKind { site, store };

struct OtherVariant {
  OtherVariantKind kind = OtherVariantKind::site;
  bool canUninstall = false;
};

// The other edition of the app on this machine: only Windows has one, so
// everywhere else none, and the channel is not called.
std::optional<OtherVariant> otherVariantFor(HostPlatform platform);

// The count of system-extension setup requests: the gate never asks on
// Linux, so it stays 0 and the setup page never opens.
inline int sysexSetupRequests() { return 0; }

// The other-edition banner: with no other edition, hidden and of zero size.
class OtherVariantBanner : public QWidget {
 public:
  explicit OtherVariantBanner(HostPlatform platform, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  std::optional<OtherVariant> _variant;
};

}  // namespace qb::app
