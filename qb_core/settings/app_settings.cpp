/*
 * Derives from the settings value what a connection may use: ports, transports and a tuning
 * profile. Automatic mode yields the full port and transport lists, while manual mode filters the
 * canonical tables by the user's picks.
 */
#include "qb_core/settings/app_settings.hpp"

#include <algorithm>

namespace qb {

std::vector<int> allPorts() { return {std::begin(kAllPorts), std::end(kAllPorts)}; }

std::vector<std::string> allTransports() { return {std::begin(kAllTransports), std::end(kAllTransports)}; }

AppSettings AppSettings::copyWith(const Changes& c) const {
  AppSettings out = *this;
  if (c.server) out.server = *c.server;
  if (c.killSwitch) out.killSwitch = *c.killSwitch;
  if (c.publicDns) out.publicDns = *c.publicDns;
  if (c.autoConnect) out.autoConnect = *c.autoConnect;
  if (c.proxyHostPort) out.proxyHostPort = *c.proxyHostPort;
  if (c.proxyUser) out.proxyUser = *c.proxyUser;
  if (c.proxyFallbackDirect) out.proxyFallbackDirect = *c.proxyFallbackDirect;
  if (c.proxyAutoDetect) out.proxyAutoDetect = *c.proxyAutoDetect;
  if (c.localeCode) out.localeCode = *c.localeCode;
  if (c.autoTuning) out.autoTuning = *c.autoTuning;
  if (c.manualTuning) out.manualTuning = *c.manualTuning;
  if (c.manualMtuSet) out.manualMtuSet = *c.manualMtuSet;
  if (c.manualPorts) out.manualPorts = *c.manualPorts;
  if (c.manualTransports) out.manualTransports = *c.manualTransports;
  if (c.manualWssCdn) out.manualWssCdn = *c.manualWssCdn;
  return out;
}

std::vector<int> AppSettings::allowedPorts() const {
  if (autoTuning) return allPorts();
  std::vector<int> out;
  // Walking the table instead of the picks gives canonical order and drops duplicates and unknown
  // ports: manualPorts {80, 443, 80, 9999} yields {443, 80}.
  for (int port : kAllPorts) {
    if (std::find(manualPorts.begin(), manualPorts.end(), port) != manualPorts.end()) out.push_back(port);
  }
  if (out.empty()) out.push_back(443);
  return out;
}

std::vector<std::string> AppSettings::allowedTransports() const {
  if (autoTuning) return allTransports();
  std::vector<std::string> out;
  for (std::string_view t : kAllTransports) {
    if (std::find(manualTransports.begin(), manualTransports.end(), t) != manualTransports.end()) {
      out.emplace_back(t);
    }
  }
  // Picks that match no known transport count as none chosen, so callers must accept an empty list
  // when manualWssCdn is set.
  if (out.empty() && !manualWssCdn) return allTransports();
  return out;
}

TuningProfile AppSettings::manualProfile() const {
  // The flag decides, not the stored number: a manualTuning.mtu of 1280 with manualMtuSet false
  // comes out as 1400, with the other fields unchanged.
  if (manualMtuSet) return manualTuning;
  TuningProfile out = manualTuning;
  out.mtu = 1400;
  return out;
}

}  // namespace qb
