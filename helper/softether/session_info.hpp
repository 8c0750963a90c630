#pragma once

// What the VPN client reports of a running session ("AccountStatusGet" in CSV
// form): granted connections, transport, byte counters, the client build's
// buffer sizes and its packet-size negotiation rows.

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/tuning_profile.hpp"

namespace qb::helper {

struct QbSizeRows {
  std::string state;
  std::optional<std::string> mode;
  std::optional<long long> tun;
  std::optional<long long> eUp;
  std::optional<long long> streamMax;
  std::map<std::string, long long> datagramLimits;
  std::map<std::string, long long> downAcked;
  std::optional<long long> serverStartDown;
  std::map<std::string, long long> counters;
  std::map<std::string, std::string> carrierStates;
  std::optional<bool> streamConfirmed;
  std::map<std::string, std::string> dontFragment;
  std::map<std::string, std::string> fragReport;
  std::set<std::string> fragPending;
  // Carrier names in the order the client listed them (maps above are sorted).
  std::vector<std::string> datagramLimitOrder;
  std::vector<std::string> downAckedOrder;

  bool negotiated() const noexcept { return state == "negotiated"; }
  bool tunAboveEup() const;
  // "QbSizeRows(<state>, tun <tun>, up <e-up>, limits {...})"
  std::string toString() const;

  // Whether the seed guard holds the carrier's confirmed seed worth keeping.
  using Worthiness = std::function<bool(const std::string& carrier)>;
  boost::json::object toSizesMap(const Worthiness& worthy = {}) const;
};

struct SessionInfo {
  std::optional<long long> tcpConnections;
  std::optional<bool> udpAccelerationActive;
  std::optional<std::string> transport;
  std::optional<long long> incomingDataSize;
  std::optional<long long> outgoingDataSize;
  std::optional<long long> maxTcpConnections;
  std::optional<bool> halfDuplexActive;
  std::optional<bool> udpAccelerationSupported;
  std::optional<QbSizeRows> sizeRows;
  std::optional<bool> ipv6Underlay;
  std::map<std::string, long long> bufferSizes;
  bool sniOmitted = false;

  // "SessionInfo(<n> conn, udp <b>, transport <t>)", absent values as "null".
  std::string toString() const;
};

using CustomRows = std::map<std::string, std::string>;

std::optional<SessionInfo> parseSessionInfo(std::string_view output);
std::optional<QbSizeRows> parseQbSizeRows(const CustomRows& rows);
std::map<std::string, long long> parseUdpBufferRows(const CustomRows& rows);
std::optional<std::string> transportFromUnderlay(std::string_view underlay);
// Why half duplex differs from what the clamped tuning asked for.
// `accountHalf`: whether the connection setting asked the client for it.
std::optional<DeviationReason> accountHalfDeviation(const TuningProfile& tuning, bool accountHalf,
                                                    const std::optional<SessionInfo>& facts);

}  // namespace qb::helper
