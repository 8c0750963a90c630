/*
 * Reads the client's CSV status text into a SessionInfo and turns its size rows into JSON.
 * parseSessionInfo walks the lines once, fills the standard fields directly and collects the rows
 * whose names start with "Qb"; parseQbSizeRows and parseUdpBufferRows then read that collection.
 * Values that cannot be read mostly become absent instead of raising an error, so callers must
 * tell "unknown" from "no" or 0. toSizesMap and accountHalfDeviation work later on the parsed
 * facts.
 */
#include "helper/softether/session_info.hpp"

#include <algorithm>
#include <charconv>

#include "helper/softether/vpncmd.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace {

// Accepts a whole number and nothing else: "+5" gives 5, while "1,234", a lone "+", trailing text
// or a value too big for long long gives none.
std::optional<long long> integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long v = 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  // std::from_chars does not take a leading plus, so it is skipped by hand.
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e || b == e) return std::nullopt;
  return v;
}

// A missing row reads as empty text, so the parsers treat absent and empty rows alike.
std::string row(const CustomRows& rows, const std::string& name) {
  auto it = rows.find(name);
  return it == rows.end() ? std::string() : it->second;
}

std::string opt(const std::optional<long long>& v) { return v ? std::to_string(*v) : "null"; }

// Carrier names of a pairs row in the order they stand (later duplicates dropped).
std::vector<std::string> pairOrder(std::string_view text, const std::map<std::string, long long>& kept) {
  // With both carriers in `kept`, "accel=1400 bulk-udp=1200 accel=1300" gives accel, bulk-udp.
  // Names not in `kept` are dropped, so every name returned can be looked up in that map;
  // QbSizeRows::toString relies on this with at().
  std::vector<std::string> order;
  std::string word;
  auto flush = [&] {
    auto eq = word.find('=');
    if (eq != std::string::npos) {
      auto key = word.substr(0, eq);
      if (kept.count(key) && std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      flush();
    else
      word += c;
  }
  // The last word has no blank after it, so it is flushed here.
  flush();
  return order;
}

// Three bulk carriers share the kind "rudp"; toSizesMap has room for one entry per kind.
std::optional<std::string> carrierKind(const std::string& carrier) {
  if (carrier == "accel") return "udp";
  if (carrier == "bulk-udp" || carrier == "bulk-dns" || carrier == "bulk-icmp") return "rudp";
  return std::nullopt;
}

}  // namespace

bool QbSizeRows::tunAboveEup() const {
  // An absent mode does not count as manual, but an absent `tun` or `eUp` ends the test with
  // false.
  if (!negotiated() || mode == "manual" || !tun || !eUp || !(*eUp < *tun)) return false;
  auto count = [&](const char* name) {
    auto it = counters.find(name);
    return it == counters.end() ? 0LL : it->second;
  };
  // At least one search must have reached a result. With tun 1400 and eUp 1350, 3 searches of
  // which 2 were inconclusive give true; 3 of 3 inconclusive give false.
  return count("searches") - count("inconclusive") > 0;
}

std::string QbSizeRows::toString() const {
  std::string limits = "{";
  bool first = true;
  for (const auto& name : datagramLimitOrder) {
    if (!first) limits += ", ";
    first = false;
    limits += name + ": " + std::to_string(datagramLimits.at(name));
  }
  limits += "}";
  return "QbSizeRows(" + state + ", tun " + opt(tun) + ", up " + opt(eUp) + ", limits " + limits + ")";
}

boost::json::object QbSizeRows::toSizesMap(const Worthiness& worthy) const {
  boost::json::object map;
  map["v"] = 1;
  // A state word that parseSizesState does not know is reported as notAsked, though `state` itself
  // keeps the client's word.
  auto parsed = parseSizesState(state).value_or(SizesState::notAsked);
  map["state"] = std::string(name(parsed));
  if (mode) map["mode"] = *mode;
  // Without a finished negotiation only version, state and mode go out, even if other rows held
  // numbers.
  if (parsed != SizesState::negotiated) return map;
  if (tun) map["tun"] = *tun;
  if (eUp) map["eUp"] = *eUp;
  if (streamMax) map["streamMax"] = *streamMax;
  if (serverStartDown) map["pStartDown"] = *serverStartDown;
  if (streamConfirmed) map["streamConfirmed"] = *streamConfirmed;
  if (tunAboveEup()) map["tunAboveEup"] = true;
  // Carriers with a datagram limit come first, then those seen only in the down-acked row. The
  // order matters, since the first carrier of a kind takes its entry.
  std::vector<std::string> names = datagramLimitOrder;
  for (const auto& n : downAckedOrder)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  boost::json::object carriers;
  for (const auto& carrier : names) {
    auto kind = carrierKind(carrier);
    // For "bulk-dns=1100 bulk-udp=1300" the "rudp" entry describes bulk-dns with pUp 1100, and
    // bulk-udp is skipped. Carriers of no known kind are left out.
    if (!kind || carriers.contains(*kind)) continue;
    boost::json::object entry;
    entry["carrier"] = carrier;
    if (auto it = datagramLimits.find(carrier); it != datagramLimits.end()) entry["pUp"] = it->second;
    if (auto it = downAcked.find(carrier); it != downAcked.end()) entry["pDownSeen"] = it->second;
    if (auto it = carrierStates.find(carrier); it != carrierStates.end()) {
      // "confirmed" is passed on only when `worthy` vouches for the carrier; with the default
      // empty function it is withheld. The other states go out as they are.
      if (it->second != "confirmed" || (worthy && worthy(carrier))) entry["state"] = it->second;
    }
    if (auto it = dontFragment.find(carrier); it != dontFragment.end())
      entry["df"] = it->second == "honoured";
    if (auto it = fragReport.find(carrier); it != fragReport.end()) entry["fragReport"] = it->second;
    if (fragPending.count(carrier)) entry["fragPending"] = true;
    carriers[*kind] = std::move(entry);
  }
  if (!carriers.empty()) map["carriers"] = std::move(carriers);
  // Left the key in the map, right the client's counter name. A counter the client did not list
  // stays absent and is not written as 0.
  static const std::pair<const char*, const char*> kCounters[] = {{"searches", "searches"},
                                                                  {"blackHoles", "black_holes"},
                                                                  {"inconclusive", "inconclusive"},
                                                                  {"oversizeToStream", "oversize_to_stream"},
                                                                  {"probesAnswered", "probes_answered"},
                                                                  {"rejected", "rejected"}};
  for (const auto& [key, counter] : kCounters) {
    if (auto it = counters.find(counter); it != counters.end()) map[key] = it->second;
  }
  return map;
}

std::string SessionInfo::toString() const {
  return "SessionInfo(" + opt(tcpConnections) + " conn, udp " +
         (udpAccelerationActive ? (*udpAccelerationActive ? "true" : "false") : "null") + ", transport " +
         transport.value_or("null") + ")";
}

std::optional<std::string> transportFromUnderlay(std::string_view underlay) {
  // Lower-cased first, so the phrases below match in any letter case. Text that fits none of them
  // gives no transport.
  auto text = lowerAscii(underlay);
  if (text.starts_with("standard tcp/ip")) return "tcp";
  if (text.find("vpn azure") != std::string::npos) return "tcp";
  if (text.find("over icmp") != std::string::npos) return "icmp";
  if (text.find("over dns") != std::string::npos) return "dns";
  if (text.find("over udp") != std::string::npos) return "udp";
  return std::nullopt;
}

std::map<std::string, long long> parseUdpBufferRows(const CustomRows& rows) {
  static const std::pair<const char*, const char*> kRows[] = {{"QbRudpRxBuf", "rudpRxBufBytes"},
                                                              {"QbRudpTxBuf", "rudpTxBufBytes"},
                                                              {"QbAccelRxBuf", "accelRxBufBytes"},
                                                              {"QbAccelTxBuf", "accelTxBufBytes"}};
  std::map<std::string, long long> out;
  for (const auto& [rowName, key] : kRows) {
    auto v = integer(trimAscii(row(rows, rowName)));
    // Zero, negative and unreadable sizes are dropped, so a key in the result always has a
    // positive size.
    if (v && *v > 0) out[key] = *v;
  }
  return out;
}

std::optional<QbSizeRows> parseQbSizeRows(const CustomRows& rows) {
  const std::string state(trimAscii(row(rows, "QbSize")));
  // The QbSize row decides whether there are size rows at all; without it the others are ignored.
  if (state.empty()) return std::nullopt;
  QbSizeRows r;
  r.state = state;
  const std::string mode(trimAscii(row(rows, "QbMtuMode")));
  if (mode == "auto" || mode == "manual") r.mode = mode;
  r.tun = integer(trimAscii(row(rows, "QbTunMtu")));
  auto inner = parsePairs(row(rows, "QbInnerMtu"));
  if (auto it = inner.find("up"); it != inner.end()) r.eUp = it->second;
  if (auto it = inner.find("stream"); it != inner.end()) r.streamMax = it->second;
  r.datagramLimits = parsePairs(row(rows, "QbDatagramLimit"));
  // The maps sort their keys, so the client's own order is read from the raw text a second time.
  r.datagramLimitOrder = pairOrder(row(rows, "QbDatagramLimit"), r.datagramLimits);
  r.downAcked = parsePairs(row(rows, "QbDownAcked"));
  r.downAckedOrder = pairOrder(row(rows, "QbDownAcked"), r.downAcked);
  r.serverStartDown = integer(trimAscii(row(rows, "QbServerPStart")));
  r.counters = parsePairs(row(rows, "QbCounters"));
  r.carrierStates =
      parseWords(row(rows, "QbCarrierState"), {"start", "searching", "confirmed", "blackhole", "givenUp"});
  const std::string confirmed(trimAscii(row(rows, "QbStreamConfirmed")));
  // Any other word leaves the field unset, which is distinct from "no".
  if (confirmed == "yes") r.streamConfirmed = true;
  if (confirmed == "no") r.streamConfirmed = false;
  r.dontFragment = parseWords(row(rows, "QbDf"), {"honoured", "ignored", "unavailable"});
  r.fragReport = parseWords(row(rows, "QbFragReport"), {"trusted", "untrusted", "off"});
  for (const auto& [carrier, word] : parseWords(row(rows, "QbFragPending"), {"yes", "no"}))
    if (word == "yes") r.fragPending.insert(carrier);
  return r;
}

std::optional<SessionInfo> parseSessionInfo(std::string_view output) {
  SessionInfo info;
  CustomRows custom;
  bool header = false;
  for (auto line : splitLines(output)) {
    // Only the line's right end is trimmed before the CSV split; records with fewer than two
    // fields are skipped.
    auto rec = parseCsvRecord(rtrimAscii(line));
    if (rec.size() < 2) continue;
    if (!header) {
      // Rows count only after the "Item","Value" header, so any text vpncmd prints before it is
      // passed over.
      header = rec[0] == "Item" && rec[1] == "Value";
      continue;
    }
    const auto& key = rec[0];
    auto value = trimAscii(rec[1]);
    auto lower = lowerAscii(value);
    if (key == "Number of TCP Connections") {
      info.tcpConnections = integer(value);
    } else if (key == "Maximum Number of TCP Connections") {
      info.maxTcpConnections = integer(value);
    } else if (key == "UDP Acceleration is Active") {
      if (lower == "yes") info.udpAccelerationActive = true;
      if (lower == "no") info.udpAccelerationActive = false;
    } else if (key == "UDP Acceleration is Supported") {
      info.udpAccelerationSupported = lower == "yes"  ? std::optional<bool>(true)
                                      : lower == "no" ? std::optional<bool>(false)
                                                      : std::nullopt;
    } else if (key == "Half Duplex TCP Connection Mode") {
      info.halfDuplexActive = lower.starts_with("yes")  ? std::optional<bool>(true)
                              : lower.starts_with("no") ? std::optional<bool>(false)
                                                        : std::nullopt;
    } else if (key == "Incoming Data Size" || key == "Outgoing Data Size") {
      // Keeps the digits alone, so "1,234,567 bytes" becomes 1234567. No digits, or too many for
      // long long, gives none.
      std::string digits;
      for (char c : rec[1])
        if (c >= '0' && c <= '9') digits += c;
      auto& field = key == "Incoming Data Size" ? info.incomingDataSize : info.outgoingDataSize;
      field = digits.empty() ? std::nullopt : integer(digits);
    } else if (key == "Physical Underlay Protocol") {
      info.transport = transportFromUnderlay(value);
      // The IP version is read only for plain TCP/IP: "Standard TCP/IP (IPv6)" gives tcp and true.
      // Other underlays leave it unknown.
      if (lower.starts_with("standard tcp/ip")) {
        info.ipv6Underlay = lower.find("(ipv6)") != std::string::npos   ? std::optional<bool>(true)
                            : lower.find("(ipv4)") != std::string::npos ? std::optional<bool>(false)
                                                                        : std::nullopt;
      } else {
        info.ipv6Underlay.reset();
      }
    } else if (key.starts_with("Qb")) {
      custom[key] = rec[1];
    }
  }
  // No header means this was not a status table. A header with no known rows still gives a
  // SessionInfo with its fields unset.
  if (!header) return std::nullopt;
  info.sizeRows = parseQbSizeRows(custom);
  info.bufferSizes = parseUdpBufferRows(custom);
  info.sniOmitted = trimAscii(row(custom, "QbTlsSni")) == "omitted";
  return info;
}

std::optional<DeviationReason> accountHalfDeviation(const TuningProfile& tuning, bool accountHalf,
                                                    const std::optional<SessionInfo>& facts) {
  // With fewer than two connections half duplex is not expected, so there is nothing to explain.
  if (!tuning.halfConnection || tuning.maxConnections < 2) return std::nullopt;
  if (!accountHalf) return DeviationReason::engineLimit;
  // Compares with false on purpose: an unset halfDuplexActive is not equal to it, so an unknown
  // answer reports no deviation. A known transport other than tcp is blamed first; an unknown one
  // counts as serverRefused.
  if (facts && facts->halfDuplexActive == false) {
    if (facts->transport && *facts->transport != "tcp") return DeviationReason::lane;
    return DeviationReason::serverRefused;
  }
  return std::nullopt;
}

}  // namespace qb::helper
