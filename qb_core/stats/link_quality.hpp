#pragma once

// How good the machine's own link was: the kind of the default link and, for
// Wi-Fi, the radio figures, as one validated sample with a JSON form for
// diagnostics and a one-line form for logs. Also the readers of what the
// Linux probe sees: the kernel's route and wireless tables and `iw`'s link
// report. Nothing here names the network (no SSID, BSSID or address).

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

enum class LinkKind { wifi, cellular, ethernet, other, none };
inline constexpr std::string_view kLinkKindNames[] = {"wifi", "cellular", "ethernet", "other", "none"};

enum class LinkPoor { yes, no, unknown };
// "1", "0", "na"
std::string_view text(LinkPoor poor) noexcept;

// Why a sample was taken.
enum class LinkEvent { connect, periodic, network, loss, snapshot };
inline constexpr std::string_view kLinkEventNames[] = {"connect", "periodic", "network", "loss", "snapshot"};

std::string_view name(LinkKind kind) noexcept;
std::string_view name(LinkEvent event) noexcept;

// One sample. Every field but kind and at may be absent; a field is only
// kept for the kinds of link it belongs to.
namespace testing {
struct LinkSampleTestView;
}

struct LinkSample {
  using Time = std::chrono::sys_time<std::chrono::microseconds>;

  LinkKind kind = LinkKind::other;
  std::optional<int> rssi;           // dBm, -120..-1, Wi-Fi
  std::optional<int> noise;          // dBm, -120..-1, Wi-Fi
  std::optional<int> quality;        // percent, Wi-Fi
  std::optional<int> tx;             // Mbit/s, 1..100000, Wi-Fi
  std::optional<int> rx;             // Mbit/s, Wi-Fi
  std::optional<int> band;           // GHz: 2, 5 or 6, Wi-Fi
  std::optional<int> ch;             // 1..233, Wi-Fi
  std::optional<int> width;          // MHz: 20, 40, 80, 160 or 320, Wi-Fi
  std::optional<std::string> phy;    // "a" .. "be", "legacy", Wi-Fi
  std::optional<std::string> radio;  // "lte", "nr", ..., cellular
  std::optional<int> level;          // 0..4, cellular
  std::optional<int> rsrp;           // dBm, cellular
  std::optional<int> rsrq;           // dB, cellular
  std::optional<int> sinr;           // dB, cellular
  std::optional<bool> validated;
  std::optional<bool> metered;
  std::optional<bool> expensive;
  std::optional<bool> constrained;
  Time at{};

  // Reads a probe's answer. Never fails: a value of the wrong type, out of
  // range or for another kind of link is left out; an unknown kind is other.
  static LinkSample fromMap(const boost::json::object& map, Time at);

  // rssi minus noise, when both are known and it lies in 0..120.
  std::optional<int> snr() const;
  LinkPoor poor() const;

  // "at" (UTC, ISO-8601 with milliseconds, and microseconds when not zero),
  // "kind", the present figures with "snr" after "noise", the flags, "poor".
  boost::json::object toJson() const;
  // "link at=<event> kind=wifi rssi=-61 ... [age=<s>] poor=0"; a negative age
  // is written as 0.
  std::string logLine(LinkEvent event, std::optional<std::chrono::microseconds> age = std::nullopt) const;

 private:
  // Only the log line writes the pairs; tests read them through the view.
  friend struct testing::LinkSampleTestView;

  // "kind=wifi", then "key=value" for each present field and the snr.
  std::vector<std::string> _pairs() const;
};

// The interface of the first default route (destination 00000000) in the
// text of /proc/net/route that is not a tunnel-like interface; none when
// there is none.
std::optional<std::string> linuxDefaultInterface(std::string_view routeTable);

// "rssi" and "noise" of the interface's line of /proc/net/wireless, each only
// when it lies in -119..-1; empty when the line is missing or short.
boost::json::object parseProcNetWireless(std::string_view table, std::string_view interfaceName);

// "rssi", "tx", "rx", "band", "width" and "phy" from the output of
// `iw dev <name> link`, each only when its line is there.
boost::json::object parseIwLink(std::string_view output);

}  // namespace qb
