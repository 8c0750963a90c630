/*
 * Derives the account cards' strings and colours from the facts passed in and keeps no state
 * between calls. A missing optional or an empty string tells the widget to leave that line out.
 * The longer texts build on the shorter ones, so the panel's spoken validity and the banner's
 * visible one come from the same function.
 */
#include "app/ui/main/account_panel_model.hpp"

#include <algorithm>

#include "qb_core/speed/display_format.hpp"

namespace qb::app {

std::string accountStatusLabel(const AppLocalizations& texts, AccountStatus status) {
  // Without a default case, a compiler that checks enum switches can point here when a status is
  // added. Unknown leaves the switch and takes the last return.
  switch (status) {
    case AccountStatus::active:
      return std::string(texts.text("accountActive"));
    case AccountStatus::nearExpiration:
      return std::string(texts.text("accountExpiresSoon"));
    case AccountStatus::expired:
      return std::string(texts.text("accountExpired"));
    case AccountStatus::inactive:
      return std::string(texts.text("accountInactive"));
    case AccountStatus::unknown:
      break;
  }
  return std::string(texts.text("accountUnknown"));
}

std::uint32_t accountStatusColor(AccountStatus status) {
  switch (status) {
    case AccountStatus::active:
      return 0xFF2E7D32;
    case AccountStatus::nearExpiration:
      return 0xFFB7791F;
    case AccountStatus::expired:
    case AccountStatus::inactive:
      return 0xFFB42318;
    case AccountStatus::unknown:
      break;
  }
  return 0xFF4B5560;
}

std::uint32_t accountPillColor(AccountStatus status, ColorScheme scheme) {
  const std::uint32_t color = accountStatusColor(status);
  // The red channel of the active colour, 46, rises to about 130 on a dark look: 46 + 0.4 * (255 -
  // 46).
  return scheme == ColorScheme::dark ? blendArgb(color, 0xFFFFFFFF, 0.4) : color;
}

std::string accountValidityText(const AppLocalizations& texts, const AccountInfo& info) {
  // A parsed date wins over the raw text. With neither, the result is empty.
  if (info.expiration) return std::string(texts.text("accountValidUntil")) + formatDate(*info.expiration);
  return info.expirationRaw;
}

std::string accountStaleLine(const AppLocalizations& texts, const AccountInfo& info) {
  return std::string(texts.text("accountLastChecked")) + formatDateTime(info.checkedAt);
}

std::optional<std::string> panelSpeedText(const AccountInfo& info, bool compact) {
  if (compact || !info.planMbpsDown) return std::nullopt;
  return std::to_string(*info.planMbpsDown) + " Mb/s";
}

std::optional<DevicesFact> panelDevicesFact(const AppLocalizations& texts, const AccountInfo& info,
                                            bool compact) {
  if (!info.planDevices) return std::nullopt;
  // The shown count stays within 0 to 999: -1 reads as 0 and 1500 as 999.
  const std::int64_t open = std::clamp<std::int64_t>(info.sessions, 0, kMaxShownSessions);
  std::string text = std::to_string(open) + "/" + std::to_string(*info.planDevices);
  if (!compact) text += texts.text("accountDevicesSuffix");
  // Compares the real count, not the clamped one: 1200 sessions on a plan of 1000 read "999/1000"
  // and still count as full.
  return DevicesFact{std::move(text), info.sessions >= *info.planDevices};
}

std::optional<ExpiryFact> panelExpiryFact(const AppLocalizations& texts, const AccountInfo& info) {
  if (info.expiration)
    return ExpiryFact{formatDate(*info.expiration), accountValidityText(texts, info), true};
  // The raw text stands in for a missing date, both on screen and for screen readers; if it is
  // empty too, there is no fact.
  if (info.expirationRaw.empty()) return std::nullopt;
  return ExpiryFact{info.expirationRaw, info.expirationRaw, false};
}

std::string accountPanelLabel(const AppLocalizations& texts, const AccountInfo& info) {
  const std::string status = accountStatusLabel(texts, info.status);
  if (!info.planName) return status;
  return texts.format("accountPanelLabel", {{"plan", *info.planName}, {"status", status}});
}

bool accountBannerSaysNotActive(AccountStatus status) noexcept {
  // Unknown is left out, so the banner does not call an account inactive before its status is
  // known.
  return status == AccountStatus::expired || status == AccountStatus::inactive;
}

}  // namespace qb::app
