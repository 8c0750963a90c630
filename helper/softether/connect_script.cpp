/*
 * Turns one account spec into the two texts a connect needs: a setting file with bare values, and
 * the list of vpncmd commands that imports it. The file carries fixed starting values for the
 * login and the connection count; the commands after the import set the real ones, and the connect
 * comes last. Both texts use kAccountName, so the commands act on the account just imported, and
 * one stamp can name both files.
 */
#include "helper/softether/connect_script.hpp"

#include <algorithm>
#include <chrono>

#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

namespace {

// A slash passes anywhere but at the start: "a/b" is accepted, "/a" is not.
bool isTokenChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || (!first && c == '/');
}

// Values go into the setting file bare, so a blank, a quote or a line break
// would change the file's meaning.
bool isPlainToken(std::string_view text) {
  // Empty text needs its own refusal, as the loop below would let it through.
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isTokenChar(text[i], i == 0)) return false;
  }
  return true;
}

void requirePlainToken(std::string_view text) {
  if (!isPlainToken(text)) throw AccountArgumentError("account", "not a plain token");
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// With no tuning the line asks for 32 connections and a /TTL of 0; with one, both numbers come
// from the tuning.
std::string detailLine(const AccountSpec& account) {
  const auto tuning = account.effectiveTuning();
  const int maxTcp = tuning ? tuning->maxConnections : 32;
  const int interval = accountInterval(tuning);
  const int ttl = tuning ? tuning->connectionDisconnectSpanSec : 0;
  return "AccountDetailSet " + std::string(kAccountName) + " /MAXTCP:" + std::to_string(maxTcp) +
         " /INTERVAL:" + std::to_string(interval) + " /TTL:" + std::to_string(ttl) +
         " /HALF:" + yesNo(accountHalf(tuning)) +
         " /BRIDGE:no /MONITOR:no /NOTRACK:no /NOQOS:" + yesNo(accountNoQos(tuning));
}

std::string proxyLine(const AccountSpec& account) {
  if (!account.proxy) return "AccountProxyNone " + std::string(kAccountName);
  const ProxyConfig& proxy = *account.proxy;
  std::string line = "AccountProxyHttp " + std::string(kAccountName) + " /SERVER:" + proxy.host() + ":" +
                     std::to_string(proxy.port());
  // A user name only has to be non-empty, while the password also needs hasCredentials(). Both are
  // quoted because they are not held to plain tokens.
  if (proxy.username() && !proxy.username()->empty()) line += " /USERNAME:" + vpncmdQuote(*proxy.username());
  if (proxy.hasCredentials() && proxy.password()) line += " /PASSWORD:" + vpncmdQuote(*proxy.password());
  return line;
}

}  // namespace

std::string buildAccountFile(const AccountSpec& account) {
  // The checks run before any text is built, so a bad value throws and the caller gets no partial
  // file.
  const std::string serverHost = account.serverHost();
  requirePlainToken(serverHost);
  requirePlainToken(account.hub);
  requirePlainToken(account.serverName);
  if (account.sniName) requirePlainToken(*account.sniName);

  std::string out;
  auto line = [&out](int tabs, std::string_view text) {
    out.append(static_cast<std::size_t>(tabs), '\t');
    out += text;
    out += '\n';
  };
  line(0, "declare root");
  line(0, "{");
  // Imported with the certificate check already on: vpncmd carries on past a
  // failed line, so a later failure to switch it on must never leave the
  // password going to an unchecked server.
  line(1, "bool CheckServerCert true");
  line(1, "declare ClientAuth");
  line(1, "{");
  // The login stays out of this file; AccountUsernameSet and AccountPasswordSet supply it after
  // the import.
  line(2, "uint AuthType 0");
  line(2, "string Username");
  line(1, "}");
  line(1, "declare ClientOption");
  line(1, "{");
  line(2, "string AccountName " + std::string(kAccountName));
  line(2, "uint AdditionalConnectionInterval 1");
  line(2, "uint ConnectionDisconnectSpan 0");
  line(2, "string DeviceName VPN");
  line(2, "bool HideNicInfoWindow true");
  line(2, "bool HideStatusWindow true");
  line(2, "string Hostname " + serverHost);
  line(2, "string HubName " + account.hub);
  // Holds only until the script's AccountDetailSet line sets /MAXTCP to the tuned count.
  line(2, "uint MaxConnection 1");
  // The key is a negative one, so the flag is turned round: wanted acceleration writes "false".
  line(2, std::string("bool NoUdpAcceleration ") + (account.udpAcceleration() ? "false" : "true"));
  line(2, "uint NumRetry 0");
  line(2, "uint Port " + std::to_string(account.port));
  // Optional keys are left out when unset, not written as 0.
  if (account.rudpPort) line(2, "uint PortUDP " + std::to_string(*account.rudpPort));
  if (account.transports) line(2, "uint QbTransports " + std::to_string(*account.transports));
  line(2, "string QbServerName " + account.serverName);
  if (account.sniName) line(2, "string QbSniName " + *account.sniName);
  if (account.sniFallback) line(2, "uint QbSniFallback " + std::to_string(*account.sniFallback));
  line(2, "uint RetryInterval 15");
  line(2, "bool UseEncrypt true");
  line(1, "}");
  line(0, "}");
  return out;
}

std::vector<VpncmdLine> buildConnectScript(const AccountSpec& account, std::string_view accountFileName) {
  const std::string name(kAccountName);
  // "/run/x/qb-account-5.vpn" is cut to "qb-account-5.vpn"; a name without a slash is taken whole.
  const auto slash = accountFileName.find_last_of('/');
  const std::string_view fileName =
      slash == std::string_view::npos ? accountFileName : accountFileName.substr(slash + 1);
  const auto tuning = account.effectiveTuning();
  const bool compression = tuning && tuning->compression;

  std::vector<VpncmdLine> lines;
  // The old account has to go before the import brings in one of the same name. Both lines carry
  // the true flag, as does the size option line, whose refusal does not stop the connect.
  lines.push_back({"AccountDisconnect " + name, true});
  lines.push_back({"AccountDelete " + name, true});
  lines.push_back({"AccountImport " + std::string(fileName), false});
  lines.push_back({"AccountUsernameSet " + name + " /USERNAME:" + vpncmdQuote(account.username), false});
  lines.push_back(
      {"AccountPasswordSet " + name + " /PASSWORD:" + vpncmdQuote(account.password) + " /TYPE:radius",
       false});
  lines.push_back({"AccountRetrySet " + name + " /NUM:0 /INTERVAL:15", false});
  lines.push_back({"AccountEncryptEnable " + name, false});
  lines.push_back({(compression ? "AccountCompressEnable " : "AccountCompressDisable ") + name, false});
  lines.push_back({"AccountServerCertEnable " + name, false});
  lines.push_back({detailLine(account), false});
  lines.push_back({proxyLine(account), false});
  // A client build without size negotiation refuses this line and still connects.
  if (account.sizeOption) lines.push_back({account.sizeOption->command(), true});
  // Must stay last, so that login, certificate check, tuning and proxy are set before the client
  // dials.
  lines.push_back({"AccountConnect " + name, false});
  return lines;
}

std::int64_t currentFileStamp() {
  // The wall clock can stand still or step back between two calls, so this value alone is not
  // unique; CommandFiles::nextStamp raises a stamp that is not above the last one.
  return std::chrono::duration_cast<std::chrono::microseconds>(rt::Clock::wallNow().time_since_epoch())
      .count();
}

std::string accountFileName(std::int64_t stamp) { return "qb-account-" + std::to_string(stamp) + ".vpn"; }

std::string connectScriptFileName(std::int64_t stamp) { return "vpncmd-" + std::to_string(stamp) + ".txt"; }

}  // namespace qb::helper
