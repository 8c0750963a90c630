/*
 * Builds the one-line texts for a status and for a helper answer. The orNull overloads give an
 * absent value the word "null", so the fixed fields keep their number and order in each line.
 */
#include "helper/tool/status_line.hpp"

#include <cstdio>
#include <optional>

#include "qb_core/util/iso_time.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {

namespace {

std::string orNull(const std::optional<std::string>& text) { return text ? *text : "null"; }

std::string orNull(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "null"; }

std::string orNull(const std::optional<bool>& flag) { return flag ? (*flag ? "true" : "false") : "null"; }

std::string orNull(const std::optional<VpnStatus::Time>& time) {
  return time ? formatIsoLocalWithoutZone(*time) : "null";
}

}  // namespace

// The fields up to err are written in every case; those after it appear only when they apply. With
// msg last, spaces in the message cannot disturb the fields before it.
std::string fmt(const VpnStatus& s) {
  std::string line(name(s.state));
  line += " server=" + orNull(s.serverId);
  line += " since=" + orNull(s.connectedSince);
  line += " in=" + std::to_string(s.bytesIn);
  line += " out=" + std::to_string(s.bytesOut);
  // The raw tick count of the sample time, with no conversion to a calendar form as for `since`.
  line +=
      " at=" + (s.sampledAt ? std::to_string(s.sampledAt->time_since_epoch().count()) : std::string("null"));
  line += " conns=" + orNull(s.connections);
  line += " udp=" + orNull(s.udpActive);
  line += " err=" + orNull(s.errorCode);
  if (s.killSwitchHeld) line += " held=1";
  if (s.needsReconnect) line += " needsReconnect=1";
  if (s.errorMessage) line += " msg=" + *s.errorMessage;
  return line;
}

std::string firstConnectedLine(const VpnStatus& s, std::chrono::milliseconds elapsed) {
  char seconds[32];
  // Dividing by 1000.0 keeps the fraction that integer division would drop: 4230 ms is 4.23 and
  // prints as "4.2".
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(elapsed.count()) / 1000.0);
  std::string line(name(s.state));
  line += " after " + std::string(seconds) + " s: server=" + orNull(s.serverId);
  line += " transport=" + orNull(s.transport);
  line += " connectionsLimit=" + orNull(s.connectionsLimit);
  line += " conns=" + orNull(s.connections);
  line += " err=" + orNull(s.errorCode);
  return line;
}

// Calls itself for nested values: {"a":[1,"x"],"b":null} becomes {a: [1, x], b: null}. Strings are
// neither quoted nor escaped, so the text is for reading and cannot be parsed back reliably.
std::string plainText(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::object: {
      std::string text = "{";
      // Marks the first item, so that separators go only between items and an empty object gives
      // "{}".
      bool first = true;
      for (const auto& [key, item] : value.get_object()) {
        if (!first) text += ", ";
        first = false;
        text += std::string(key) + ": " + plainText(item);
      }
      return text + "}";
    }
    case boost::json::kind::array: {
      std::string text = "[";
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) text += ", ";
        first = false;
        text += plainText(item);
      }
      return text + "]";
    }
    default:
      // Flags and numbers read the same as in JSON.
      return json::write(value);
  }
}

}  // namespace qb::helper::qbctl
