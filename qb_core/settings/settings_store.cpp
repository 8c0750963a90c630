/*
 * Maps preferences keys to AppSettings and back, and keeps the account cache and the one-time
 * marks in the same preferences. Loading is field by field, each with its own default, while ports
 * and transports are merged with today's offer through walkChoice. That merge relies on save
 * writing, beside each choice, the list of what was on offer at the time. saveAccountCache may
 * change keys that load reads, so settings loaded earlier are stale when it returns true.
 */
#include "qb_core/settings/settings_store.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "qb_core/settings/prefs_guard.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The rule of the stored choices: an item is taken when stored, left out when
// it was offered (known) but not chosen, taken when newer than the choice.
template <class Item, class Text>
std::vector<Item> walkChoice(const std::vector<Item>& canonical, const std::vector<std::string>& stored,
                             const std::vector<std::string>& known, Text text) {
  // With A, B, C on offer now, stored {A} and known {A, B}, the result is A and C: B was declined,
  // C is new. The result follows the canonical order, and stored items no longer on offer drop
  // out.
  std::vector<Item> out;
  for (const auto& item : canonical) {
    const std::string t = text(item);
    if (contains(stored, t) || !contains(known, t)) out.push_back(item);
  }
  return out;
}

class NoLog : public AppLog {
 public:
  void write(std::string_view) override {}
};

}  // namespace

SettingsStore::SettingsStore(std::shared_ptr<Preferences> prefs, std::optional<std::string> prefsFile,
                             AppLog* log)
    : _prefs(std::move(prefs)), _prefsFile(std::move(prefsFile)), _log(log) {}

TuningProfile SettingsStore::_loadManualTuning() const {
  const auto text = SafePrefs::stringOrNull(*_prefs, "manualTuning");
  if (!text) return TuningProfile{};
  try {
    boost::system::error_code ec;
    const auto decoded = boost::json::parse(*text, ec);
    // A parse error arrives in ec, while the catch covers what fromMap or an allocation throws;
    // either way the default profile is used.
    if (!ec && decoded.is_object()) return TuningProfile::fromMap(decoded.get_object(), true);
  } catch (...) {
  }
  return TuningProfile{};
}

bool SettingsStore::_loadManualMtuSet() const {
  const auto flag = SafePrefs::boolOrNull(*_prefs, "manualMtuSet");
  // The flag has three states here: absent must stay distinct from false, because the two lead to
  // different answers below.
  if (flag == true) return true;
  if (!SafePrefs::stringOrNull(*_prefs, "manualTuning")) return false;
  // A profile stored by a version without the flag: its MTU was the user's.
  if (!flag) return true;
  // Reached only with a stored profile and a flag of false: an MTU other than 1400 still counts as
  // set by hand.
  return _loadManualTuning().mtu != 1400;
}

std::vector<int> SettingsStore::_loadPorts() const {
  auto text = [](int port) { return std::to_string(port); };
  const auto stored = SafePrefs::stringListOrNull(*_prefs, "manualPorts");
  const auto all = allPorts();
  // A list naming no port of today's offer, an empty one included, counts as no choice and gives
  // every port.
  if (!stored || std::none_of(all.begin(), all.end(), [&](int p) { return contains(*stored, text(p)); }))
    return all;
  auto known = SafePrefs::stringListOrNull(*_prefs, "manualPortsKnown");
  // A choice stored without its known list is judged against kLegacyKnownPorts, so a port outside
  // that list counts as new and is switched on.
  if (!known) {
    known.emplace();
    for (int p : kLegacyKnownPorts) known->push_back(text(p));
  }
  auto out = walkChoice(all, *stored, *known, text);
  return out.empty() ? all : out;
}

std::vector<std::string> SettingsStore::_loadTransports() const {
  const auto stored = SafePrefs::stringListOrNull(*_prefs, "manualTransportSet");
  // An empty set is a real choice only while the WSS CDN is on; without it no transport would be
  // left, so the code below returns them all.
  if (stored && stored->empty() && SafePrefs::boolOrNull(*_prefs, "manualWssCdn") == true) return {};
  const auto all = allTransports();
  if (!stored ||
      std::none_of(all.begin(), all.end(), [&](const std::string& t) { return contains(*stored, t); })) {
    return all;
  }
  const auto known = SafePrefs::stringListOrNull(*_prefs, "manualTransportSetKnown").value_or(*stored);
  auto out = walkChoice(all, *stored, known, [](const std::string& t) { return t; });
  return out.empty() ? all : out;
}

AppSettings SettingsStore::load() const {
  const Preferences& p = *_prefs;
  AppSettings s;
  // A name parseServerChoice does not know falls back to automatic, as does a missing key.
  if (auto name = SafePrefs::stringOrNull(p, "server"))
    s.server = parseServerChoice(*name).value_or(ServerChoice::automatic);
  s.killSwitch = SafePrefs::boolOrNull(p, "killSwitch").value_or(false);
  s.publicDns = SafePrefs::boolOrNull(p, "publicDns").value_or(false);
  s.autoConnect = SafePrefs::boolOrNull(p, "autoConnect").value_or(false);
  s.proxyHostPort = SafePrefs::stringOrNull(p, "proxyHostPort").value_or("");
  s.proxyUser = SafePrefs::stringOrNull(p, "proxyUser");
  s.proxyFallbackDirect = SafePrefs::boolOrNull(p, "proxyFallbackDirect").value_or(true);
  s.proxyAutoDetect = SafePrefs::boolOrNull(p, "proxyAutoDetect").value_or(true);
  s.localeCode = SafePrefs::stringOrNull(p, "locale");
  s.autoTuning = SafePrefs::boolOrNull(p, "autoTuning").value_or(true);
  s.manualTuning = _loadManualTuning();
  s.manualMtuSet = _loadManualMtuSet();
  s.manualPorts = _loadPorts();
  s.manualTransports = _loadTransports();
  s.manualWssCdn = SafePrefs::boolOrNull(p, "manualWssCdn").value_or(false);
  return s;
}

void SettingsStore::save(const AppSettings& s) {
  // An empty optional removes the key, so the next load gives none again instead of an empty text.
  auto setOrRemove = [](PrefsBatch& b, std::string key, const std::optional<std::string>& v) {
    if (v)
      b.set(std::move(key), *v);
    else
      b.remove(std::move(key));
  };
  PrefsBatch b;
  b.set("server", std::string(name(s.server)));
  b.set("killSwitch", s.killSwitch).set("publicDns", s.publicDns).set("autoConnect", s.autoConnect);
  b.set("proxyHostPort", s.proxyHostPort);
  setOrRemove(b, "proxyUser", s.proxyUser);
  b.set("proxyFallbackDirect", s.proxyFallbackDirect).set("proxyAutoDetect", s.proxyAutoDetect);
  setOrRemove(b, "locale", s.localeCode);
  b.set("autoTuning", s.autoTuning);
  // The profile and its flag belong in one batch: _loadManualMtuSet takes a profile without a flag
  // as having a hand-set MTU.
  b.set("manualTuning", json::write(s.manualProfile().toMap()));
  b.set("manualMtuSet", s.manualMtuSet);
  std::vector<std::string> ports;
  for (int port : s.manualPorts) ports.push_back(std::to_string(port));
  // The known list holds all ports on offer, chosen or not. With 1 and 2 on offer and only 1
  // chosen, the lists are {1} and {1, 2}: at the next load 2 stays off, while a 3 added later
  // comes on.
  std::vector<std::string> knownPorts;
  for (int port : kAllPorts) knownPorts.push_back(std::to_string(port));
  b.set("manualPorts", std::move(ports)).set("manualPortsKnown", std::move(knownPorts));
  std::vector<std::string> transports;
  // Walking kAllTransports stores the choice in its order and leaves out names that are not on
  // offer.
  for (std::string_view t : kAllTransports) {
    if (contains(s.manualTransports, t)) transports.emplace_back(t);
  }
  b.set("manualTransportSet", std::move(transports)).set("manualTransportSetKnown", allTransports());
  b.set("manualWssCdn", s.manualWssCdn);
  b.remove("manualCloudRelay").remove("manualTransports");
  _prefs->apply(b);
}

bool SettingsStore::saveAccountCache(const AccountInfo& account) {
  PrefsBatch b;
  b.set("accountCache", json::write(account.toJson()));
  bool dropped = false;
  // Only a stored true counts as a loss to report; an absent or false choice leaves the settings
  // keys untouched.
  if (!account.hasFeature("wss_cdn") && SafePrefs::boolOrNull(*_prefs, "manualWssCdn") == true) {
    b.set("manualWssCdn", false);
    const auto set = SafePrefs::stringListOrNull(*_prefs, "manualTransportSet");
    // An empty set was valid only together with the CDN. With both keys gone, the next load offers
    // all transports; a set that names some is kept.
    if (set && set->empty()) b.remove("manualTransportSet").remove("manualTransportSetKnown");
    dropped = true;
  }
  // The cache and the switched-off choice go out in one batch, so the file cannot hold the new
  // account with the old choice.
  _prefs->apply(b);
  return dropped;
}

std::optional<AccountInfo> SettingsStore::loadAccountCache() const {
  const auto text = SafePrefs::stringOrNull(*_prefs, "accountCache");
  if (!text) return std::nullopt;
  try {
    boost::system::error_code ec;
    const auto decoded = boost::json::parse(*text, ec);
    if (ec || !decoded.is_object()) return std::nullopt;
    return AccountInfo::fromJson(decoded.get_object());
  } catch (...) {
    return std::nullopt;
  }
}

void SettingsStore::clearAccountCache() {
  // The key goes before the copies: if its removal throws, the copies are not touched.
  _prefs->remove("accountCache");
  if (_prefsFile) {
    // forgetPrefsCopies needs a log to write to, so a silent one stands in when _log is null.
    NoLog quiet;
    forgetPrefsCopies(*_prefsFile, _log ? *_log : quiet);
  }
}

std::int64_t SettingsStore::privacyAcceptedVersion() const {
  // An absent value reads as 0, below the 1 that privacyAccepted asks for.
  return SafePrefs::intOrNull(*_prefs, "privacyAccepted").value_or(0);
}

void SettingsStore::acceptPrivacy() { _prefs->set("privacyAccepted", std::int64_t{1}); }

void SettingsStore::migrateProxyAutoDetect() {
  if (SafePrefs::boolOrNull(*_prefs, "proxyAutoDetectReset1") == true) return;
  PrefsBatch b;
  // The mark is written together with the switch, so later calls return early and a user's later
  // "off" survives.
  b.set("proxyAutoDetect", true).set("proxyAutoDetectReset1", true);
  _prefs->apply(b);
}

}  // namespace qb
