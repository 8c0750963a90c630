#pragma once

// Which settings a diagnostics package may show. Each setting has a fixed
// policy; a setting without one is never written, and the proxy's address
// and user name are only told as how the proxy is chosen and whether it has
// a user.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/engine/tuning_profile.hpp"

namespace qb {

enum class SupportSettingPolicy { allow, deny };
// "SupportSettingPolicy." and the value's name.
std::string supportSettingPolicyText(SupportSettingPolicy policy);

// The settings the package reads, as the settings store holds them.
struct SupportSettingsView {
  std::string server;  // the chosen server's name
  bool killSwitch = false;
  bool publicDns = false;
  bool autoConnect = false;
  std::string proxyHostPort;
  std::string proxyUser;
  bool proxyFallbackDirect = false;
  bool proxyAutoDetect = false;
  std::optional<std::string> localeCode;
  bool autoTuning = true;
  TuningProfile manualTuning;
  bool manualMtuSet = false;
  std::vector<std::int64_t> manualPorts;
  std::vector<std::string> manualTransports;
  bool manualWssCdn = false;
};

struct SupportSettingRule {
  std::string_view setting;
  SupportSettingPolicy policy;
  std::string_view key;  // empty for a denied setting
};

// The fifteen rules, in their order.
const std::vector<SupportSettingRule>& supportSettingsPolicy();

// "manual" with a manual proxy address, else "auto" on a desktop build with
// detection on, else "off".
std::string supportProxyMode(const SupportSettingsView& settings, bool desktop);

// The allowed settings with "proxy_mode" and "proxy_auth" after the first
// four; never the proxy address or user.
boost::json::object supportSettingsJson(const SupportSettingsView& settings, bool desktop);

}  // namespace qb
