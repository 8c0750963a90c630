#include "app/ui/variant/platform_variants.hpp"

namespace qb::app {

std::optional<OtherVariant> otherVariantFor(HostPlatform platform) {
  // The Windows runner's channel is the only source; this build has no
  // Windows runner, so even a Windows platform value finds none here.
  (void)platform;
  return std::nullopt;
}

OtherVariantBanner::OtherVariantBanner(HostPlatform platform, QWidget* parent)
    : QWidget(parent), _variant(otherVariantFor(platform)) {
  setObjectName(QStringLiteral("otherVariantBanner"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setVisible(false);
}

QSize OtherVariantBanner::sizeHint() const { return _variant ? QWidget::sizeHint() : QSize(0, 0); }

}  // namespace qb::app
