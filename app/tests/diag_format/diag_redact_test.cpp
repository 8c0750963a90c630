/*
 * Checks that texts meant for the diagnostics view carry no host names or IP addresses. The first
 * tests call redactHosts directly, with short samples and with very long input. The last one fills
 * an entry's text fields with a host, builds the display lines in both languages and splits them
 * into words. Each word is judged by redactLooksLikeHost, which has its own rules, so a gap in the
 * masking is not repeated in the check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/diagnostics/diag_format.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::app {
namespace {

TEST(DiagRedactHosts, AddressesAndNamesBecomeAnEllipsis) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Port, prefix length and brackets go together with the address, while a following comma and a
  // zone such as %eth0 stay. A time with two colons is masked as well, but 12:30 is kept, and so
  // are 1.2.3 and 93.1, which have too few parts for an IPv4 address.
  const Case cases[] = {
      {"connect 10.1.2.3:443 refused", "connect … refused"},
      {"route 192.168.0.0/16 added", "route … added"},
      {"peer [2001:db8::1]:8443 reset", "peer … reset"},
      {"peer 2001:db8:0:1::5 reset", "peer … reset"},
      {"dial fe80::1%eth0", "dial …%eth0"},
      {"tls to VPN.Example.COM failed", "tls to … failed"},
      {"resolve buc-1.quillbarrow.net:443, then speed-2.example.org", "resolve …, then …"},
      {"at 12:30:45 the link dropped", "at … the link dropped"},
      {"at 12:30 the link dropped", "at 12:30 the link dropped"},
      {"version 1.2.3 is old", "version 1.2.3 is old"},
      {"rate 93.1 Mbps", "rate 93.1 Mbps"},
      {"no host here", "no host here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactHosts(c.in), c.out) << c.in;
}

TEST(DiagRedactHosts, LongHostileTextIsMaskedWithoutFailing) {
  // A label as long as a whole record read back from disk.
  std::string label(200'000, 'a');
  const std::string text = "x " + label + ".example.com y";
  const std::string out = redactHosts(text);
  EXPECT_EQ(out.find("example"), std::string::npos);
  // A failure prints just the first 20 characters, since the text may be 200,000 long.
  EXPECT_TRUE(out.starts_with("x ")) << out.substr(0, 20);
  std::string colons;
  // This makes 150,000 characters of hex pairs and colons, one unbroken run that resembles an
  // address without being a valid one.
  for (int i = 0; i < 50'000; ++i) colons += "ab:";
  EXPECT_EQ(redactHosts(colons).find("ab:ab:"), std::string::npos);
}

// An independent reading of "shows an address": any token that the
// platform reads as an IPv4 or IPv6 address (without brackets, port or
// prefix), or a dotted name ending in a label of letters.
bool redactLooksLikeHost(std::string token) {
  while (!token.empty() && (token.back() == '.' || token.back() == ',' || token.back() == ')'))
    token.pop_back();
  while (!token.empty() && (token.front() == '(' || token.front() == '[')) token.erase(0, 1);
  if (token.empty()) return false;
  if (auto close = token.find(']'); close != std::string::npos) token = token.substr(0, close);
  // IPv6 is tried before anything is cut at a colon. "[2001:db8::7]:443" has by now lost its
  // bracket and port and is tested as "2001:db8::7".
  if (isIpv6Literal(token)) return true;
  std::string bare = token.substr(0, token.find('/'));
  if (auto colon = bare.find(':');
      colon != std::string::npos && bare.find(':', colon + 1) == std::string::npos)
    bare = bare.substr(0, colon);
  if (isIpv4Literal(bare)) return true;
  const auto dot = bare.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string top = bare.substr(dot + 1);
  // A last label of one character is no top-level name, and digits fail the loop below, so "93.1"
  // is not taken for a host.
  if (top.size() < 2) return false;
  for (char c : top)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

void expectNoHost(const std::string& line) {
  std::string token;
  // The added space ends the last word, which would otherwise never be checked.
  for (char c : line + " ") {
    if (c == ' ') {
      EXPECT_FALSE(redactLooksLikeHost(token)) << "'" << token << "' in: " << line;
      token.clear();
    } else {
      token += c;
    }
  }
}

TEST(DiagRedactHosts, NoLineOfAHostileEntryShowsAnAddress) {
  const std::vector<std::string> hostile = {"10.20.30.40",     "10.20.30.40:443",    "[2001:db8::7]:443",
                                            "2001:db8::7",     "evil.example.com",   "evil.example.com:8443",
                                            "198.51.100.0/24", "a.b.c.d.example.net"};
  for (const auto& value : hostile) {
    DiagnosticsEntry e;
    e.serverId = value;
    e.endpoint = value;
    e.lane = value;
    e.transport = value;
    // The host is tried both inside a sentence and as the whole message.
    e.errors = {"connect " + value + " refused", value};
    e.fingerprint.publicPrefix = value;
    e.fingerprint.proxy = true;
    e.proxyFallback = value;
    e.sizes = EntrySizes{.state = SizesState::negotiated};
    EntryCarrierSizes row;
    row.carrier = value;
    row.pUp = 1400;
    row.state = value;
    row.fragReport = value;
    e.sizes->carriers[value] = row;
    e.pathToServerMtu = 1500;
    e.session = SessionStats{.durationS = 61};
    e.handshakeMs = 50;
    for (const AppLocalizations* texts : {&lookupAppLocalizations("en"), &lookupAppLocalizations("ro")}) {
      std::vector<std::string> lines = {networkLabel(*texts, e.fingerprint, e.link),
                                        transportMethodLabel(*texts, *e.transport),
                                        sessionLine(*texts, *e.session), speedServerLabel(value)};
      // These three may have nothing to say, so only the lines that exist are collected.
      for (const auto& line : {endpointLine(e), udpLine(*texts, e), diagErrorsLine(*texts, e.errors)})
        if (line) lines.push_back(*line);
      if (const auto mtu = diagMtuLines(*texts, e))
        lines.insert(lines.end(), {mtu->server, mtu->tunnel, mtu->accel});
      for (const auto& line : lines) expectNoHost(line);
    }
  }
}

}  // namespace
}  // namespace qb::app
