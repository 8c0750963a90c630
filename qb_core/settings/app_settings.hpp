#pragma once

// The client's typed settings: an immutable value read from the preferences
// by SettingsStore.load and written back whole by SettingsStore.save.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb {

// The 25 TCP ports a connection may use; their order is the canonical order.
inline constexpr int kAllPorts[] = {443,  80,  8080, 993,  995, 465, 22,  5223, 5228, 5229, 5230, 587, 853,
                                    5349, 992, 8888, 1194, 53,  563, 110, 3389, 3000, 1723, 5555, 25};
// The ports offered by earlier versions.
inline constexpr int kLegacyKnownPorts[] = {443, 992, 5555, 8888, 1194, 53, 563, 110, 25, 3000, 1723};
// The transports of manual mode, in canonical order.
inline constexpr std::string_view kAllTransports[] = {"tcp", "udp", "dns", "icmp"};

std::vector<int> allPorts();
std::vector<std::string> allTransports();

struct AppSettings {
  ServerChoice server = ServerChoice::automatic;
  bool killSwitch = false;
  bool publicDns = false;
  bool autoConnect = false;
  std::string proxyHostPort;  // "host:port"; empty for none
  std::optional<std::string> proxyUser;
  bool proxyFallbackDirect = true;
  bool proxyAutoDetect = true;
  std::optional<std::string> localeCode;
  bool autoTuning = true;
  TuningProfile manualTuning;
  bool manualMtuSet = false;
  std::vector<int> manualPorts = allPorts();
  std::vector<std::string> manualTransports = allTransports();
  bool manualWssCdn = false;

  // Fields to replace in copyWith; an unset field keeps its value. The two
  // optional texts take an inner none to clear them.
  struct Changes {
    std::optional<ServerChoice> server = std::nullopt;
    std::optional<bool> killSwitch = std::nullopt;
    std::optional<bool> publicDns = std::nullopt;
    std::optional<bool> autoConnect = std::nullopt;
    std::optional<std::string> proxyHostPort = std::nullopt;
    std::optional<std::optional<std::string>> proxyUser = std::nullopt;
    std::optional<bool> proxyFallbackDirect = std::nullopt;
    std::optional<bool> proxyAutoDetect = std::nullopt;
    std::optional<std::optional<std::string>> localeCode = std::nullopt;
    std::optional<bool> autoTuning = std::nullopt;
    std::optional<TuningProfile> manualTuning = std::nullopt;
    std::optional<bool> manualMtuSet = std::nullopt;
    std::optional<std::vector<int>> manualPorts = std::nullopt;
    std::optional<std::vector<std::string>> manualTransports = std::nullopt;
    std::optional<bool> manualWssCdn = std::nullopt;
  };
  AppSettings copyWith(const Changes& changes) const;

  // All ports in Automatic mode; in manual mode the chosen ones in canonical
  // order, or 443 alone when none of them is a known port.
  std::vector<int> allowedPorts() const;
  // All transports in Automatic mode; in manual mode the chosen ones in
  // canonical order; none chosen: none when the WSS CDN lane is allowed
  // (only that lane remains), else all four.
  std::vector<std::string> allowedTransports() const;
  // The manual tuning, with MTU 1400 unless the MTU was set by hand.
  TuningProfile manualProfile() const;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace qb
