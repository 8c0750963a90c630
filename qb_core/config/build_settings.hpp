#pragma once

// Values fixed when the client is built: the built-in servers' names and
// addresses, the hosts that must never serve as VPN servers, and the CDN
// provider's edge ranges known before any server list is fetched. Everything
// that names a machine outside this one lives here, so that a test can swap
// the whole set for local values with BuildSettingsOverride.

#include <string>
#include <utility>
#include <vector>

namespace qb {

struct BuildSettings {
  // Built-in server "buc-1": its host name, its IPv4 address and its name
  // under the service's second domain.
  std::string server1Host;
  std::string server1Ip;
  std::string server1AltHost;

  // Built-in server "buc-2": as above, plus one further host name and that
  // name under the second domain.
  std::string server2Host;
  std::string server2Ip;
  std::string server2AltHost;
  std::string server2ExtraHost;
  std::string server2ExtraAltHost;

  // The service's second domain: every built-in server is also reachable as
  // its id, a dot and this domain.
  std::string alternateServerDomain;

  // Two public DNS resolvers, in this order, for a connect that asks for
  // public DNS instead of the service's.
  std::vector<std::string> publicResolvers;

  // The service's cloud-relay host names: never a server's TLS name or an
  // endpoint.
  std::vector<std::string> cloudRelayHosts;

  // Dynamic-DNS and relay cloud domains of the SoftEther VPN software; hosts
  // under them are never used as server endpoints.
  std::vector<std::string> softEtherCloudDomains;

  // The CDN provider's published edge ranges that ship with the build.
  std::string cdnEdgeRev;
  std::vector<std::string> cdnEdgeV4;
  std::vector<std::string> cdnEdgeV6;
  // The CDN provider's public trace service: a GET answers lines of
  // "key=value", the caller's public address on the line "ip=".
  std::string traceUri;

  // The service's web site: its host (where the proxy check opens a tunnel
  // to on port 443) and the account service's origin ("https://" and a host,
  // no path). A non-empty override replaces the origin when it is a safe one
  // (see ApiOrigin).
  std::string webHost;
  // The proxy lane's direct probe: an https page of the web site; whether it
  // answers tells a blocked network from one that needs no proxy.
  std::string proxyBaselineUrl;
  // What a proxy found by the lane must reach: an https URL on the first
  // built-in server's host, path "/".
  std::string proxyLaneTarget;
  std::string apiOrigin;
  std::string apiOriginOverride;
  // The service's support e-mail address, as texts name it.
  std::string supportEmail;

  // The service's own LibreSpeed-style speed points, in order: a host of
  // "buc-1", a host of "buc-2", and a second host of "buc-2" that the line
  // test keeps in reserve. Lower-case host names.
  std::vector<std::pair<std::string, std::string>> libreSpeedHosts;
  // Keys ("sha256/" + base64 of the SubjectPublicKeyInfo digest) that those
  // points may prove themselves with on their port when their certificate
  // does not verify; empty: a certificate that verifies is required.
  std::vector<std::string> libreSpeedPinnedKeys;
  // "." and the service's own domain: TLS names ending with it are its own.
  std::string ownDomainSuffix;
  // The CDN provider's public speed service: "https://" and a host.
  std::string cdnSpeedOrigin;
  // An https URL that replaces the point of experiments; empty for none.
  std::string experimentEndpointText;

  // The values of this build.
  static BuildSettings shipped();
};

// The settings in force: the shipped ones unless a test has replaced them.
const BuildSettings& buildSettings();

// Replaces the settings for its lifetime and restores the previous ones after.
// For tests; overrides nest.
class BuildSettingsOverride {
 public:
  explicit BuildSettingsOverride(BuildSettings settings);
  ~BuildSettingsOverride();
  BuildSettingsOverride(const BuildSettingsOverride&) = delete;
  BuildSettingsOverride& operator=(const BuildSettingsOverride&) = delete;

 private:
  BuildSettings _settings;
  const BuildSettings* _previous;
};

}  // namespace qb
