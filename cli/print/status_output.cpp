/*
 * Renders a VpnStatus as JSON and as labelled lines. The JSON has the same keys in every state,
 * with null for what is absent, while the human form leaves out lines that do not apply. Both look
 * the server up through serverById, and the lines get their common column from labelled.
 */
#include "cli/print/status_output.hpp"

#include <algorithm>

#include "qb_core/speed/display_format.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::cli {

namespace {

const char* stateLabel(VpnState state) {
  switch (state) {
    case VpnState::disconnected:
      return "Not protected";
    case VpnState::connecting:
      return "Connecting";
    case VpnState::connected:
      return "Protected";
    case VpnState::reconnecting:
      return "Reconnecting";
    case VpnState::disconnecting:
      return "Disconnecting";
    case VpnState::error:
      return "Error";
  }
  return "Error";
}

// Gives an absent optional an explicit JSON null, so the key stays present and readers need not
// test for it.
template <class T>
boost::json::value orNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

}  // namespace

std::string labelled(const std::string& label, const std::string& text) {
  std::string out = label;
  // "Status:" has 7 characters and gets 5 blanks. A label of 12 or more gets none and touches the
  // text, so keep labels shorter.
  if (out.size() < 12) out.append(12 - out.size(), ' ');
  return out + text;
}

std::optional<VpnServer> serverById(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return builtinServer(*id);
}

boost::json::object statusJson(const VpnStatus& s) {
  boost::json::object m;
  m["state"] = name(s.state);
  m["protected"] = s.state == VpnState::connected;
  m["server"] = orNull(s.serverId);
  auto server = serverById(s.serverId);
  // The host is null when the id is absent or the lookup finds no server; "server" still carries
  // the id as reported.
  m["host"] = server ? boost::json::value(server->host) : boost::json::value(nullptr);
  m["connectedSince"] = s.connectedSince ? boost::json::value(formatIsoUtc(*s.connectedSince)) : nullptr;
  m["bytesIn"] = s.bytesIn;
  m["bytesOut"] = s.bytesOut;
  m["connections"] = orNull(s.connections);
  m["udpActive"] = orNull(s.udpActive);
  m["transport"] = orNull(s.transport);
  m["errorCode"] = orNull(s.errorCode);
  m["errorMessage"] = orNull(s.errorMessage);
  m["killSwitchHeld"] = s.killSwitchHeld;
  m["needsReconnect"] = s.needsReconnect;
  return m;
}

std::vector<std::string> statusHuman(const VpnStatus& s,
                                     std::chrono::sys_time<std::chrono::milliseconds> now) {
  std::vector<std::string> lines;
  lines.push_back(
      labelled("Status:", std::string(stateLabel(s.state)) + " (" + std::string(name(s.state)) + ")"));
  // A server id may still be set in these two states, but no tunnel is in use, so the server line
  // is left out.
  const bool down = s.state == VpnState::disconnected || s.state == VpnState::error;
  if (!down) {
    if (auto server = serverById(s.serverId))
      lines.push_back(labelled("Server:", server->label + " (" + server->host + ")"));
  }
  if (s.state == VpnState::connected) {
    if (s.connectedSince)
      lines.push_back(labelled(
          "Connected:", formatDuration(std::max<std::chrono::milliseconds>(now - *s.connectedSince, {})) +
                            " (since " + formatDateTime(*s.connectedSince) + ")"));
    lines.push_back(
        labelled("Traffic:", "down " + formatBytes(s.bytesIn) + ", up " + formatBytes(s.bytesOut)));
    if (s.transport || s.connections) {
      std::string text;
      // Puts ", " only between parts, so any of them may be missing: transport "tcp" with 4
      // connections gives "tcp, 4 connections".
      auto join = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
      if (s.transport) join(*s.transport);
      if (s.connections) join(std::to_string(*s.connections) + " connections");
      // UDP is only an addition to this line: it is not shown when transport and connections are
      // both absent.
      if (s.udpActive.value_or(false)) join("UDP acceleration");
      lines.push_back(labelled("Transport:", text));
    }
  }
  if (s.state == VpnState::error) {
    std::string text = s.errorCode.value_or("internal");
    if (s.errorMessage) text += ": " + *s.errorMessage;
    lines.push_back(labelled("Error:", text));
  }
  // Independent of the state, so the block is also announced while disconnected, reconnecting or
  // in error.
  if (s.killSwitchHeld)
    lines.push_back(
        "Kill switch: internet stays blocked until the VPN is back or you disconnect (quillbarrow "
        "disconnect)");
  return lines;
}

}  // namespace qb::cli
