#pragma once

// The account panel's and banner's texts and colours, as plain C++ over the
// account facts the service last reported.

#include <cstdint>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/theme/theme_colors.hpp"
#include "qb_core/account/account_info.hpp"

namespace qb::app {

// Open sessions beyond this read as this.
inline constexpr std::int64_t kMaxShownSessions = 999;

std::string accountStatusLabel(const AppLocalizations& texts, AccountStatus status);
// The status colour (opaque ARGB).
std::uint32_t accountStatusColor(AccountStatus status);
// The colour the panel's pill draws in: on a dark look mixed 40 % towards
// white.
std::uint32_t accountPillColor(AccountStatus status, ColorScheme scheme);

// "Valid until 07.03.2026", or the service's raw text when it is no date.
std::string accountValidityText(const AppLocalizations& texts, const AccountInfo& info);
// "Last checked 07.03.2026 14:05".
std::string accountStaleLine(const AppLocalizations& texts, const AccountInfo& info);

// "100 Mb/s", only with a known plan speed and a panel that is not compact.
std::optional<std::string> panelSpeedText(const AccountInfo& info, bool compact);

struct DevicesFact {
  std::string text;     // "999/5 devices"; "2/5" when compact
  bool statusColoured;  // the open sessions fill the plan
};
std::optional<DevicesFact> panelDevicesFact(const AppLocalizations& texts, const AccountInfo& info,
                                            bool compact);

struct ExpiryFact {
  std::string text;        // the date, or the raw text
  std::string accessible;  // the whole validity text
  bool dated = false;      // the "event_available" icon
};
std::optional<ExpiryFact> panelExpiryFact(const AppLocalizations& texts, const AccountInfo& info);

// "Subscription Plus, Active", or the status label alone.
std::string accountPanelLabel(const AppLocalizations& texts, const AccountInfo& info);
// Expired or inactive: the banner adds "Your account is not active.".
bool accountBannerSaysNotActive(AccountStatus status) noexcept;

}  // namespace qb::app
