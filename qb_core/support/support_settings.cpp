#include "qb_core/support/support_settings.hpp"

#include "qb_core/util/ascii.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using P = SupportSettingPolicy;

json::value valueOf(const SupportSettingsView& s, std::string_view setting) {
  if (setting == "server") return json::value(s.server);
  if (setting == "killSwitch") return s.killSwitch;
  if (setting == "publicDns") return s.publicDns;
  if (setting == "autoConnect") return s.autoConnect;
  if (setting == "proxyFallbackDirect") return s.proxyFallbackDirect;
  if (setting == "proxyAutoDetect") return s.proxyAutoDetect;
  if (setting == "localeCode") return s.localeCode ? json::value(*s.localeCode) : json::value(nullptr);
  if (setting == "autoTuning") return s.autoTuning;
  if (setting == "manualTuning") return s.manualTuning.toMap();
  if (setting == "manualMtuSet") return s.manualMtuSet;
  if (setting == "manualPorts") {
    json::array ports;
    for (auto port : s.manualPorts) ports.push_back(port);
    return ports;
  }
  if (setting == "manualTransports") {
    json::array names;
    for (const auto& name : s.manualTransports) names.push_back(json::value(name));
    return names;
  }
  if (setting == "manualWssCdn") return s.manualWssCdn;
  return nullptr;
}

void addAllowed(json::object& out, const SupportSettingsView& s, const SupportSettingRule& rule) {
  if (rule.policy == P::allow && !rule.key.empty()) out[rule.key] = valueOf(s, rule.setting);
}

}  // namespace

std::string supportSettingPolicyText(SupportSettingPolicy policy) {
  return policy == P::allow ? "SupportSettingPolicy.allow" : "SupportSettingPolicy.deny";
}

const std::vector<SupportSettingRule>& supportSettingsPolicy() {
  static const std::vector<SupportSettingRule> rules{
      {"server", P::allow, "server"},
      {"killSwitch", P::allow, "killSwitch"},
      {"publicDns", P::allow, "publicDns"},
      {"autoConnect", P::allow, "autoConnect"},
      {"proxyHostPort", P::deny, ""},
      {"proxyUser", P::deny, ""},
      {"proxyFallbackDirect", P::allow, "proxy_fallback_direct"},
      {"proxyAutoDetect", P::allow, "proxyAutoDetect"},
      {"localeCode", P::allow, "localeCode"},
      {"autoTuning", P::allow, "autoTuning"},
      {"manualTuning", P::allow, "manualTuning"},
      {"manualMtuSet", P::allow, "manualMtuSet"},
      {"manualPorts", P::allow, "manualPorts"},
      {"manualTransports", P::allow, "manualTransports"},
      {"manualWssCdn", P::allow, "manualWssCdn"},
  };
  return rules;
}

std::string supportProxyMode(const SupportSettingsView& settings, bool desktop) {
  if (!trimAscii(settings.proxyHostPort).empty()) return "manual";
  if (desktop && settings.proxyAutoDetect) return "auto";
  return "off";
}

json::object supportSettingsJson(const SupportSettingsView& settings, bool desktop) {
  const auto& rules = supportSettingsPolicy();
  json::object out;
  // The first four rules, then the two derived keys, then the rest.
  for (std::size_t i = 0; i < rules.size() && i < 4; ++i) addAllowed(out, settings, rules[i]);
  out["proxy_mode"] = supportProxyMode(settings, desktop);
  out["proxy_auth"] = !settings.proxyUser.empty();
  for (std::size_t i = 4; i < rules.size(); ++i) addAllowed(out, settings, rules[i]);
  return out;
}

}  // namespace qb
