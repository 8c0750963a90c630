/*
 * Holds the fixed catalogue of sources a diagnostics package can draw on and answers lookups in
 * it. Each row names a source, its label key and, as a bit mask, the app variants that have it.
 * Callers get the whole table, the rows for one variant or a single row by id, and can turn a row
 * into an English or Romanian label. The tables are compile-time constants, so there is no setup
 * and no shared state that changes.
 */
#include "qb_core/support/support_sources.hpp"

#include <array>

namespace qb {
namespace {

// Each variant takes the bit at its enum value, so the values must stay below 32 to fit the mask.
constexpr std::uint32_t bit(SupportVariant v) { return 1U << static_cast<unsigned>(v); }
// Being constexpr, the masks are worked out at compile time. A variant listed twice does no harm,
// since the bits are combined with OR.
constexpr std::uint32_t variantsOf(std::initializer_list<SupportVariant> list) {
  std::uint32_t bits = 0;
  for (auto v : list) bits |= bit(v);
  return bits;
}

using V = SupportVariant;
using K = SupportSourceKind;
// The variants are listed by hand, so a new one must be added here before the sources common to
// all variants apply to it.
constexpr std::uint32_t kAll = variantsOf(
    {V::ios, V::macosStore, V::macosDirect, V::android, V::windowsSite, V::windowsStore, V::linux});
constexpr std::int64_t kMiB = 1024 * 1024;

// Row order is the order in which supportSourcesFor returns sources. The length is fixed at 20: an
// extra row does not compile, while a removed one needs the number lowered, or an empty row
// remains at the end. The rows from "history" on give only id, label key and variants and take the
// defaults of SupportSource for the rest.
constexpr std::array<SupportSource, 20> kTable{{
    {"app", "supportDiagSrcApp", kAll, 2 * kMiB, K::log, "log"},
    {"apple-app", "supportDiagSrcAppleApp", variantsOf({V::ios, V::macosStore, V::macosDirect}), 2 * kMiB,
     K::log, "log"},
    {"tunnel", "supportDiagSrcTunnel", variantsOf({V::ios, V::macosStore}), 4 * kMiB, K::log, "log"},
    {"tunnel-sysex", "supportDiagSrcTunnelSysex", variantsOf({V::macosDirect}), 4 * kMiB, K::log, "log"},
    {"android-engine", "supportDiagSrcAndroidEngine", variantsOf({V::android}), 4 * kMiB, K::log, "log"},
    {"android-logcat", "supportDiagSrcAndroidLogcat", variantsOf({V::android}), 1 * kMiB, K::log, "txt"},
    {"helper", "supportDiagSrcHelper", variantsOf({V::windowsSite, V::linux}), 4 * kMiB, K::log, "log"},
    {"vpnclient", "supportDiagSrcVpnclient", variantsOf({V::windowsSite, V::linux}), 2 * kMiB, K::log, "log"},
    {"store-plugin", "supportDiagSrcStorePlugin", variantsOf({V::windowsStore}), 4 * kMiB, K::log, "log"},
    {"store-control", "supportDiagSrcStoreControl", variantsOf({V::windowsStore}), 512 * 1024, K::log, "log"},
    {"store-causal", "supportDiagSrcStoreCausal", variantsOf({V::windowsStore}), 1 * kMiB, K::log, "log"},
    {"history", "supportDiagSrcHistory", kAll},
    {"auto-journal", "supportDiagSrcAutoJournal", kAll},
    {"auto-intent", "supportDiagSrcAutoIntent", kAll},
    {"auto-ledger", "supportDiagSrcAutoLedger", kAll},
    {"settings", "supportDiagSrcSettings", kAll},
    {"device", "supportDiagSrcDevice", kAll},
    {"network", "supportDiagSrcNetwork", kAll},
    {"status", "supportDiagSrcStatus", kAll},
    {"versions", "supportDiagSrcVersions", kAll},
}};

struct Label {
  std::string_view key;
  std::string_view english;
  std::string_view romanian;
};

// Joined to kTable by the label key alone, not by position. The texts are UTF-8, as the Romanian
// ones contain letters outside ASCII.
constexpr Label kLabels[] = {
    {"supportDiagSrcApp", "App log", "Jurnalul aplicației"},
    {"supportDiagSrcAppleApp", "VPN app log", "Jurnalul aplicației VPN"},
    {"supportDiagSrcTunnel", "VPN tunnel log", "Jurnalul tunelului VPN"},
    {"supportDiagSrcTunnelSysex", "VPN system extension log", "Jurnalul extensiei de sistem VPN"},
    {"supportDiagSrcAndroidEngine", "VPN engine log", "Jurnalul motorului VPN"},
    {"supportDiagSrcAndroidLogcat", "System log of the app", "Jurnalul de sistem al aplicației"},
    {"supportDiagSrcHelper", "VPN service log", "Jurnalul serviciului VPN"},
    {"supportDiagSrcVpnclient", "VPN client log", "Jurnalul clientului VPN"},
    {"supportDiagSrcStorePlugin", "VPN plug-in log", "Jurnalul modulului VPN"},
    {"supportDiagSrcStoreControl", "VPN control log", "Jurnalul de control VPN"},
    {"supportDiagSrcStoreCausal", "Connection trace", "Traseul conexiunii"},
    {"supportDiagSrcHistory", "Connection history", "Istoricul conexiunilor"},
    {"supportDiagSrcAutoJournal", "Automatic's decisions", "Deciziile modului Automat"},
    {"supportDiagSrcAutoIntent", "Automatic's current choice", "Alegerea curentă a modului Automat"},
    {"supportDiagSrcAutoLedger", "Test data used", "Datele folosite pentru teste"},
    {"supportDiagSrcSettings", "App settings (without passwords)", "Setările aplicației (fără parole)"},
    {"supportDiagSrcDevice", "Device type and system version",
     "Tipul dispozitivului și versiunea sistemului"},
    {"supportDiagSrcNetwork", "Network type and connection quality", "Tipul rețelei și calitatea conexiunii"},
    {"supportDiagSrcStatus", "Connection status", "Starea conexiunii"},
    {"supportDiagSrcVersions", "App and component versions", "Versiunile aplicației și ale componentelor"},
};

}  // namespace

std::string supportSourceKindText(SupportSourceKind kind) {
  return kind == SupportSourceKind::log ? "SupportSourceKind.log" : "SupportSourceKind.state";
}

// The span points into a constant with static storage, so it stays valid for the life of the
// program.
std::span<const SupportSource> supportSourceTable() noexcept { return kTable; }

// Returns copies in table order. For linux these are "app", "helper" and "vpnclient", followed by
// the nine rows from "history" to "versions", twelve in all.
std::vector<SupportSource> supportSourcesFor(SupportVariant variant) {
  std::vector<SupportSource> rows;
  for (const auto& row : kTable)
    if (row.hasVariant(variant)) rows.push_back(row);
  return rows;
}

// The id must match exactly, including case. An unknown id gives an empty optional rather than an
// error.
std::optional<SupportSource> supportSourceById(std::string_view id) {
  for (const auto& row : kTable)
    if (row.id == id) return row;
  return std::nullopt;
}

// Any language other than Romanian gets the English text. A source whose key has no label falls
// back to its id, so the caller still has something to show.
std::string supportSourceLabel(SupportLanguage language, const SupportSource& source) {
  for (const auto& label : kLabels)
    if (label.key == source.labelKey)
      return std::string(language == SupportLanguage::romanian ? label.romanian : label.english);
  return std::string(source.id);
}

}  // namespace qb
