/*
 * Builds the settings part of a diagnostics package from a table of rules. supportSettingsJson
 * walks the table in order, and addAllowed copies a setting only if its rule allows it, reading
 * the value by name through valueOf. The proxy address and user are denied in the table and appear
 * only through two derived keys. A new setting needs both a rule and a branch in valueOf.
 */
#include "qb_core/support/support_settings.hpp"

#include "qb_core/util/ascii.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using P = SupportSettingPolicy;

bj::value valueOf(const SupportSettingsView& s, std::string_view setting) {
  if (setting == "server") return bj::value(s.server);
  if (setting == "killSwitch") return s.killSwitch;
  if (setting == "publicDns") return s.publicDns;
  if (setting == "autoConnect") return s.autoConnect;
  if (setting == "proxyFallbackDirect") return s.proxyFallbackDirect;
  if (setting == "proxyAutoDetect") return s.proxyAutoDetect;
  // A missing locale is written as an explicit null, so the key is still present in the output.
  if (setting == "localeCode") return s.localeCode ? bj::value(*s.localeCode) : bj::value(nullptr);
  if (setting == "autoTuning") return s.autoTuning;
  if (setting == "manualTuning") return s.manualTuning.toMap();
  if (setting == "manualMtuSet") return s.manualMtuSet;
  if (setting == "manualPorts") {
    bj::array ports;
    for (auto port : s.manualPorts) ports.push_back(port);
    return ports;
  }
  if (setting == "manualTransports") {
    bj::array names;
    for (const auto& name : s.manualTransports) names.push_back(bj::value(name));
    return names;
  }
  if (setting == "manualWssCdn") return s.manualWssCdn;
  // An allowed rule whose setting has no branch above ends here and is written as null.
  return nullptr;
}

void addAllowed(bj::object& out, const SupportSettingsView& s, const SupportSettingRule& rule) {
  // Both conditions must hold, so a denied rule writes nothing even if it is given a key.
  if (rule.policy == P::allow && !rule.key.empty()) out[rule.key] = valueOf(s, rule.setting);
}

}  // namespace

std::string supportSettingPolicyText(SupportSettingPolicy policy) {
  return policy == P::allow ? "SupportSettingPolicy.allow" : "SupportSettingPolicy.deny";
}

const std::vector<SupportSettingRule>& supportSettingsPolicy() {
  // The order of the rows is the order of the output keys, and supportSettingsJson splits the
  // table by position after the fourth row. A row inserted before that point moves the derived
  // proxy keys.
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
  // The address is trimmed first, so one made only of blanks counts as not set. A manual address
  // wins over detection.
  if (!trimAscii(settings.proxyHostPort).empty()) return "manual";
  if (desktop && settings.proxyAutoDetect) return "auto";
  return "off";
}

bj::object supportSettingsJson(const SupportSettingsView& settings, bool desktop) {
  const auto& rules = supportSettingsPolicy();
  bj::object out;
  // The first four rules, then the two derived keys, then the rest.
  for (std::size_t i = 0; i < rules.size() && i < 4; ++i) addAllowed(out, settings, rules[i]);
  out["proxy_mode"] = supportProxyMode(settings, desktop);
  out["proxy_auth"] = !settings.proxyUser.empty();
  // Starts at the two denied proxy rows, which addAllowed skips, so "proxy_fallback_direct" is the
  // next key after "proxy_auth".
  for (std::size_t i = 4; i < rules.size(); ++i) addAllowed(out, settings, rules[i]);
  return out;
}

}  // namespace qb
