/*
 * Settles the names, switches and numbers of one connect attempt and throws on a tunnel size
 * outside its range. Nothing is shared or kept between calls, and the with* functions change a
 * copy. The rules feed each other: the QoS, half-duplex and interval rules expect tuning that is
 * already clamped and fitted to the proxy, and the no-SNI tier needs the name chosen by
 * accountSniName first.
 */
#include "helper/softether/account_spec.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <string>

#include "qb_core/engine/session_sizes.hpp"

namespace qb::helper {

namespace {

// inet_pton gives 1 only for a well-formed address; the 16 bytes hold the larger family, IPv6.
bool parsesAs(int family, const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

bool isIpLiteral(const std::string& text) { return parsesAs(AF_INET, text) || parsesAs(AF_INET6, text); }

bool isSniLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 1 to 253 characters of dot-separated labels of 1 to 63 name characters,
// one trailing dot allowed.
bool isSniShape(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // The dot still counted towards the 253 above; "." alone becomes empty here and is refused next.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // An empty label, as in ".a" or "a..b".
      if (label == 0) return false;
      label = 0;
    } else if (isSniLabelChar(c)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

// The cleaner reads a JSON value, so the number is wrapped in one for the call.
int cleanSeed(std::int64_t seed) {
  const boost::json::value v(seed);
  return SizeSeedPair::clean(&v);
}

}  // namespace

// The base is built before the members, so `name` is still whole for the message and moved only
// afterwards: "tun: 500 is not in 576..1500".
AccountRangeError::AccountRangeError(std::string name, long long value, long long min, long long max)
    : std::out_of_range(name + ": " + std::to_string(value) + " is not in " + std::to_string(min) + ".." +
                        std::to_string(max)),
      _name(std::move(name)),
      _value(value) {}

QbSizeOption::QbSizeOption(bool autoMode, int tun, std::int64_t seedUp, std::int64_t seedDown)
    : _autoMode(autoMode), _tun(tun), _seedUp(cleanSeed(seedUp)), _seedDown(cleanSeed(seedDown)) {
  if (tun < kMinTun || tun > kMaxTun) throw AccountRangeError("tun", tun, kMinTun, kMaxTun);
}

std::string QbSizeOption::command() const {
  return "AccountQbSizeSet " + std::string(kAccountName) + " /MODE:" + (_autoMode ? "auto" : "manual") +
         " /TUN:" + std::to_string(_tun) + " /SEEDUP:" + std::to_string(_seedUp) +
         " /SEEDDOWN:" + std::to_string(_seedDown);
}

std::string QbSizeOption::toString() const {
  return std::string("QbSizeOption(") + (_autoMode ? "auto" : "manual") + ", tun " + std::to_string(_tun) +
         ", seeds " + std::to_string(_seedUp) + "/" + std::to_string(_seedDown) + ")";
}

// An R-UDP port outweighs tcpOnly: the plain host is dialled then.
std::string AccountSpec::serverHost() const { return tcpOnly && !rudpPort ? host + "/tcp" : host; }

std::optional<TuningProfile> AccountSpec::effectiveTuning() const {
  if (!tuning) return std::nullopt;
  return tuning->clamped().forProxy(proxy.has_value());
}

// The proxy is tested first, so that it turns acceleration off even without tuning.
bool AccountSpec::udpAcceleration() const {
  if (proxy) return false;
  const auto effective = effectiveTuning();
  return effective ? effective->udpAcceleration : true;
}

AccountSpec AccountSpec::withQbSize(std::optional<QbSizeOption> option) const {
  AccountSpec copy = *this;
  copy.sizeOption = std::move(option);
  return copy;
}

// Both fields are replaced together, so no earlier fallback stays behind with a new name.
AccountSpec AccountSpec::withSniName(std::optional<std::string> name, std::optional<int> fallback) const {
  AccountSpec copy = *this;
  copy.sniName = std::move(name);
  copy.sniFallback = fallback;
  return copy;
}

std::string AccountSpec::toString() const {
  return "AccountSpec(" + host + ":" + std::to_string(port) + ", hub: " + hub + ", user: <set>)";
}

std::optional<std::string> accountSniName(const AccountSpec& account, bool clientSendsSni,
                                          bool viaCdnBridge) {
  if (!clientSendsSni || viaCdnBridge || account.rudpPort) return std::nullopt;
  // Bit 1 is TCP: transports 6 (UDP and DNS) give no name, 5 (TCP and DNS) may give one.
  if (account.transports && (*account.transports & 1) == 0) return std::nullopt;
  if (isIpLiteral(account.serverName) || !isSniShape(account.serverName)) return std::nullopt;
  return account.serverName;
}

std::optional<int> accountSniFallback(const AccountSpec& account, const std::optional<std::string>& sniName,
                                      bool clientRunsNoSniTier,
                                      const std::optional<std::string>& requestSniFallback) {
  if (!clientRunsNoSniTier || !sniName || !parsesAs(AF_INET, account.host)) return std::nullopt;
  if (requestSniFallback == "retry") return 1;
  if (requestSniFallback == "first") return 2;
  return std::nullopt;
}

LegacyAccountTuning legacyAccountTuning(const std::optional<TuningProfile>& tuning, bool tuningAuto) {
  if (!tuning || !tuningAuto) return {tuning, std::nullopt};
  const TuningProfile clamped = tuning->clamped();
  // Half duplex with 3 connections goes on to be raised to 4; with 4 it returns here, clamped but
  // not raised.
  if (!clamped.halfBelowAutoFloor()) return {clamped, std::nullopt};
  const TuningProfile floored = clamped.autoHalfFloored(std::nullopt, false);
  return {floored, floored.maxConnections};
}

bool accountNoQos(const std::optional<TuningProfile>& effectiveTuning) {
  if (effectiveTuning && !effectiveTuning->qos) return true;
  // Without tuning 32 connections are assumed, which leaves QoS on.
  const int connections = effectiveTuning ? effectiveTuning->maxConnections : 32;
  return connections < 2;
}

bool accountHalf(const std::optional<TuningProfile>& effectiveTuning) {
  if (!effectiveTuning) return true;
  const TuningProfile& t = *effectiveTuning;
  if (!t.halfConnection || t.maxConnections < 2) return false;
  // With 2 or 3 connections this is true only when QoS is off: 3 with QoS gives false, 3 without
  // gives true.
  if (t.maxConnections <= 3) return accountNoQos(effectiveTuning);
  return true;
}

int accountInterval(const std::optional<TuningProfile>& effectiveTuning) {
  // An interval of 0 becomes 1 and 25 becomes 10.
  return std::clamp(effectiveTuning ? effectiveTuning->additionalConnectionIntervalSec : 1, 1, 10);
}

}  // namespace qb::helper
