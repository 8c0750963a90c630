#pragma once

// The lab's node speed point for qb-connection-lab. A node point lives at
// the in-tunnel address 198.18.0.1, which in the lab is the VPN server's
// SecureNAT gateway; the lab serves the point on its internet host instead
// (tests/rig/lab.sh, the speed point). With QB_LAB_NODE_POINT (IPv4
// ADDRESS:PORT) the controller's quick tests, node checks and speed
// experiments dial a node point there, under the same server name, trusting
// the PEM roots of QB_LAB_NODE_CA (a file) besides the system's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/connection/connection_deps.hpp"
#include "app/connection/tuning_providers.hpp"
#include "qb_core/experiment/speed_experiment.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/speed/speed_endpoint.hpp"

namespace qb::app::tools {

struct LabNodePoint {
  std::string address;
  int port = 0;
  std::string caPem;  // may be empty: the system's roots only

  // A node endpoint moved to the lab's point; any other as it is.
  SpeedEndpoint moved(const SpeedEndpoint& endpoint) const {
    if (!endpoint.isNode()) return endpoint;
    return SpeedEndpoint::nodeAt(endpoint.host(), address, port);
  }

  HttpClientFactory clients() const {
    return [pem = caPem](boost::asio::any_io_executor ex) {
      HttpClientOptions options;
      if (!pem.empty()) options.extraRootsPem = {pem};
      return std::make_unique<HttpClient>(std::move(ex), options);
    };
  }
};

// Bounds the CA file: a certificate bundle, not a stream.
inline constexpr std::streamsize kLabCaLimit = 1 << 20;

// From QB_LAB_NODE_POINT and QB_LAB_NODE_CA; none when the point is unset.
// Throws std::invalid_argument on a malformed setting or an unreadable file.
inline std::optional<LabNodePoint> labNodePoint() {
  const char* text = std::getenv("QB_LAB_NODE_POINT");
  if (!text || !*text) return std::nullopt;
  const std::string point = text;
  const auto colon = point.rfind(':');
  const auto bad = [&] {
    return std::invalid_argument("QB_LAB_NODE_POINT: not IPv4 ADDRESS:PORT: " + point);
  };
  if (colon == std::string::npos) throw bad();
  LabNodePoint lab;
  lab.address = point.substr(0, colon);
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(lab.address, ec);
  const char* first = point.data() + colon + 1;
  const char* last = point.data() + point.size();
  const auto [end, err] = std::from_chars(first, last, lab.port);
  if (ec || err != std::errc() || end != last || first == last || lab.port < 1 || lab.port > 65535)
    throw bad();
  if (const char* ca = std::getenv("QB_LAB_NODE_CA"); ca && *ca) {
    std::ifstream in(ca, std::ios::binary);
    if (!in) throw std::invalid_argument(std::string("QB_LAB_NODE_CA: cannot read ") + ca);
    std::string chunk(static_cast<std::size_t>(kLabCaLimit) + 1, '\0');
    in.read(chunk.data(), kLabCaLimit + 1);
    if (in.gcount() > kLabCaLimit)
      throw std::invalid_argument(std::string("QB_LAB_NODE_CA: too large: ") + ca);
    lab.caPem = chunk.substr(0, static_cast<std::size_t>(in.gcount()));
  }
  return lab;
}

// The quick test, the node check and the speed experiment of the deps'
// providers on the lab's point; the rest of the providers as they are.
inline void useLabNodePoint(ConnectionDeps& deps, boost::asio::any_io_executor ex, LabNodePoint lab) {
  auto shared = std::make_shared<const LabNodePoint>(std::move(lab));
  TuningProviders& t = deps.tuning;
  t.throughputTest = [ex, shared, override = t.autoTestEndpointOverride, nodeLive = t.nodeMeasureLive](
                         ThroughputTestArgs args) -> boost::asio::awaitable<ThroughputResult> {
    const auto registry = args.registry ? std::move(*args.registry) : builtinEndpoints();
    auto endpoint = inTunnelTestEndpoint(override, nodeLive, registry, args.serverId);
    if (!endpoint) co_return ThroughputResult::only("noTestPoint");
    auto test = sizedThroughputTest(ex, shared->moved(*endpoint), args.metered, shared->clients());
    co_return co_await test.run();
  };
  t.nodeEndpointCheck = [ex, shared](SpeedEndpoint endpoint) {
    return checkNodeEndpoint(ex, shared->moved(endpoint), shared->clients());
  };
  t.experimentRunner = [ex, shared](SpeedEndpoint endpoint, ExperimentTestPlan plan,
                                    ExperimentRunArgs args) -> boost::asio::awaitable<ExperimentTestResult> {
    ExperimentTestHooks hooks;
    hooks.carrier = std::move(args.carrier);
    hooks.counters = std::move(args.counters);
    hooks.dialedServerIds = std::move(args.dialedServerIds);
    hooks.clientFactory = shared->clients();
    ExperimentTest test(ex, shared->moved(endpoint), std::move(hooks));
    co_return co_await test.run(std::move(plan), std::move(args.abort));
  };
}

}  // namespace qb::app::tools
