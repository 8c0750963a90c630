#pragma once

// What one connect attempt hands the VPN client: the server, the
// credentials, the proxy, the connection knobs and the lane choices, plus the
// rules that turn them into the numbers and names of the connection setting
// "QB" (see connect_script.hpp for the texts themselves).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb::helper {

// The one connection setting the helper keeps in the VPN client.
inline constexpr std::string_view kAccountName = "QB";

// An argument refused by name: "account" when a value of the connection
// setting is not a plain token ("not a plain token").
class AccountArgumentError : public std::invalid_argument {
 public:
  AccountArgumentError(std::string name, const std::string& message)
      : std::invalid_argument(message), _name(std::move(name)) {}
  const std::string& name() const noexcept { return _name; }
  std::string message() const { return what(); }

 private:
  std::string _name;
};

// A number outside its range, named by the argument ("tun").
class AccountRangeError : public std::out_of_range {
 public:
  AccountRangeError(std::string name, long long value, long long min, long long max);
  const std::string& name() const noexcept { return _name; }
  long long value() const noexcept { return _value; }
  std::string message() const { return what(); }

 private:
  std::string _name;
  long long _value;
};

// The request for negotiated packet sizes.
class QbSizeOption {
 public:
  static constexpr int kMinTun = 576;
  static constexpr int kMaxTun = 1500;

  // `autoMode` false means manual MTU. Throws AccountRangeError named "tun"
  // when tun is outside 576..1500. Each seed is cleaned as a remembered size
  // seed (an unusable one becomes 0).
  QbSizeOption(bool autoMode, int tun, std::int64_t seedUp = 0, std::int64_t seedDown = 0);

  bool autoMode() const noexcept { return _autoMode; }
  int tun() const noexcept { return _tun; }
  int seedUp() const noexcept { return _seedUp; }
  int seedDown() const noexcept { return _seedDown; }

  // "AccountQbSizeSet QB /MODE:auto /TUN:1400 /SEEDUP:1454 /SEEDDOWN:0"
  std::string command() const;
  // "QbSizeOption(auto, tun 1400, seeds 1454/0)"
  std::string toString() const;

  bool operator==(const QbSizeOption&) const = default;

 private:
  bool _autoMode;
  int _tun;
  int _seedUp;
  int _seedDown;
};

// Everything one connect attempt needs. A value: the with* functions return
// changed copies.
struct AccountSpec {
  // What the client dials: a resolved address or the endpoint's host name.
  std::string host;
  int port = 0;
  std::string hub;
  std::string username;
  std::string password;
  // The request's HTTP proxy or the local CDN bridge.
  std::optional<ProxyConfig> proxy = std::nullopt;
  std::optional<TuningProfile> tuning = std::nullopt;
  // No UDP at all: the client dials "<host>/tcp".
  bool tcpOnly = false;
  // The UDP port of an R-UDP attempt.
  std::optional<int> rudpPort = std::nullopt;
  // The client's transport bits: 1 TCP, 2 UDP, 4 DNS, 8 ICMP.
  std::optional<int> transports = std::nullopt;
  // The name the server certificate must carry.
  std::string serverName;
  std::optional<QbSizeOption> sizeOption = std::nullopt;
  // The name sent as server name indication when dialling an address.
  std::optional<std::string> sniName = std::nullopt;
  // The no-SNI tier: 1 retry without SNI, 2 try without SNI first.
  std::optional<int> sniFallback = std::nullopt;

  // The host with "/tcp" behind it for a TCP-only attempt without an R-UDP
  // port; otherwise the host.
  std::string serverHost() const;
  // None without tuning; else the tuning clamped, with UDP acceleration off
  // behind a proxy.
  std::optional<TuningProfile> effectiveTuning() const;
  // False behind a proxy; true without tuning.
  bool udpAcceleration() const;

  AccountSpec withQbSize(std::optional<QbSizeOption> option) const;
  AccountSpec withSniName(std::optional<std::string> name, std::optional<int> fallback) const;

  // "AccountSpec(host:443, hub: VPN, user: <set>)": never the user name or
  // the password.
  std::string toString() const;
};

// The SNI name of an attempt: the account's server name, when the client build
// sends SNI on an address dial, the attempt does not go through the CDN
// bridge, has no R-UDP port, its transports are absent or include TCP, and
// the server name is a DNS name (not an IP literal). Otherwise none.
std::optional<std::string> accountSniName(const AccountSpec& account, bool clientSendsSni, bool viaCdnBridge);

// The no-SNI tier of an attempt: none unless the client build runs that tier,
// an SNI name was chosen and the host is an IPv4 address; then the request's
// "sniFallback" text "retry" gives 1, "first" gives 2, anything else none.
std::optional<int> accountSniFallback(const AccountSpec& account, const std::optional<std::string>& sniName,
                                      bool clientRunsNoSniTier,
                                      const std::optional<std::string>& requestSniFallback);

// The account's tuning and, when it was raised, the connection count it was
// raised to.
struct LegacyAccountTuning {
  std::optional<TuningProfile> tuning;
  std::optional<int> raisedTo;
};

// Without tuning or without "tuningAuto" the tuning passes unchanged. With
// both it is clamped, and half duplex asked with 2 or 3 connections keeps
// half duplex with the connections raised to 4 (reported in raisedTo).
LegacyAccountTuning legacyAccountTuning(const std::optional<TuningProfile>& tuning, bool tuningAuto);

// The account's QoS switch ("/NOQOS:yes" when true), from the effective
// tuning: true when QoS is off, or when fewer than two connections are used.
bool accountNoQos(const std::optional<TuningProfile>& effectiveTuning);
// The account's half-duplex switch ("/HALF:yes" when true), from the
// effective tuning: always without tuning; with tuning only when half duplex
// is asked with at least two connections, and with two or three only when
// QoS is off as well.
bool accountHalf(const std::optional<TuningProfile>& effectiveTuning);
// The account's additional-connection interval in seconds: 1 without
// tuning, else the tuning's clamped to 1..10.
int accountInterval(const std::optional<TuningProfile>& effectiveTuning);

}  // namespace qb::helper
