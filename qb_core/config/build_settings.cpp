#include "qb_core/config/build_settings.hpp"

#include <utility>

namespace qb {

BuildSettings BuildSettings::shipped() {
  BuildSettings s;
  // The addresses are from the documentation block (RFC 5737) until the
  // service's own are assigned: a wrong build then fails closed, never dials a
  // stranger's machine.
  s.server1Host = "buc-1.quillbarrow.net";
  s.server1Ip = "198.51.100.11";
  s.server1AltHost = "buc-1.qbrw.net";
  s.server2Host = "buc-2.quillbarrow.net";
  s.server2Ip = "198.51.100.12";
  s.server2AltHost = "buc-2.qbrw.net";
  s.server2ExtraHost = "ro-2.quillbarrow.net";
  s.server2ExtraAltHost = "ro-2.qbrw.net";
  s.alternateServerDomain = "qbrw.net";
  s.publicResolvers = {"1.1.1.1", "1.0.0.1"};
  s.cloudRelayHosts = {"relay.quillbarrow.net", "relay.qbrw.net"};
  s.softEtherCloudDomains = {"softether.net", "softether.com", "softether-network.net", "vpnazure.net"};
  s.cdnEdgeRev = "2026-10-23.1";
  s.cdnEdgeV4 = {
      "173.245.48.0/20",  "103.21.244.0/22", "103.22.200.0/22", "103.31.4.0/22",    "141.101.64.0/18",
      "108.162.192.0/18", "190.93.240.0/20", "188.114.96.0/20", "197.234.240.0/22", "198.41.128.0/17",
      "162.158.0.0/15",   "104.16.0.0/13",   "104.24.0.0/14",   "172.64.0.0/13",    "131.0.72.0/22",
  };
  s.cdnEdgeV6 = {
      "2400:cb00::/32", "2606:4700::/32", "2803:f800::/32", "2405:b500::/32",
      "2405:8100::/32", "2a06:98c0::/29", "2c0f:f248::/32",
  };
  s.traceUri = "https://1.1.1.1/cdn-cgi/trace";
  s.webHost = "quillbarrow.net";
  s.proxyBaselineUrl = "https://quillbarrow.net/api_login.php";
  s.proxyLaneTarget = "https://buc-1.quillbarrow.net/";
  s.apiOrigin = "https://quillbarrow.net";
  s.apiOriginOverride = "";
  s.supportEmail = "support@quillbarrow.net";
  s.libreSpeedHosts = {{"speed-1.quillbarrow.net", "buc-1"},
                       {"speed-2.quillbarrow.net", "buc-2"},
                       {"speed-3.quillbarrow.net", "buc-2"}};
  s.ownDomainSuffix = ".quillbarrow.net";
  s.cdnSpeedOrigin = "https://speed.cloudflare.com";
  s.experimentEndpointText = "";
  return s;
}

namespace {

const BuildSettings& shippedSettings() {
  static const BuildSettings settings = BuildSettings::shipped();
  return settings;
}

const BuildSettings* g_current = nullptr;

}  // namespace

const BuildSettings& buildSettings() { return g_current ? *g_current : shippedSettings(); }

BuildSettingsOverride::BuildSettingsOverride(BuildSettings settings)
    : _settings(std::move(settings)), _previous(g_current) {
  g_current = &_settings;
}

BuildSettingsOverride::~BuildSettingsOverride() { g_current = _previous; }

}  // namespace qb
