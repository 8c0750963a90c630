/*
 * Assembles the callbacks and objects with which the tuning code probes servers, measures speed
 * and MTU, and asks the engine what it can do. linuxTuningProviders is where they come together:
 * it settles the switches and overrides first, because the closures made after them copy those
 * values, and then fills in the providers from the functions above it. The closures own what they
 * capture, sharing the engine but holding the settings store only weakly. Speed tests and checks
 * build their clients and tests per run; the one answer remembered between calls is the engine's
 * capability set.
 */
#include "app/connection/tuning_providers.hpp"

#include "helper/client/helper_mtu.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/engine/channel_mtu_sender.hpp"
#include "qb_core/reach/connection_probe.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/speed/speed_client.hpp"
#include "qb_core/stats/interface_names.hpp"

namespace qb::app {

namespace asio = boost::asio;
namespace bj = boost::json;
using std::chrono::microseconds;

namespace {

// The build's list of engines that negotiate sizes beyond the built-in ones;
// empty in this build.
constexpr std::string_view kNegotiatedSizesOverride = "";
// The probes of the line test and of the session's round trip: one connect,
// at most 2 s.
constexpr std::chrono::seconds kOneConnectLimit{2};

// A null engine gives null as well, so callers treat "no engine" and "another engine" alike.
std::shared_ptr<helper::HelperVpnEngine> helperEngineOf(const std::shared_ptr<VpnEngine>& engine) {
  return std::dynamic_pointer_cast<helper::HelperVpnEngine>(engine);
}

// The connect time of one TCP connect to host:port, as `probeServer` of a
// server record made for it.
asio::awaitable<std::optional<microseconds>> oneConnect(std::string id, std::string host, int port,
                                                        std::optional<ProxyConfig> proxy) {
  VpnServer server;
  server.id = std::move(id);
  // Copied, because the label below takes the original by move.
  server.host = host;
  server.port = port;
  server.label = std::move(host);
  ProbeServerOptions options;
  // A single attempt makes the answer the time of one connect; a failed one gives none, with no
  // retry behind it.
  options.attempts = 1;
  options.proxy = std::move(proxy);
  options.timeout = kOneConnectLimit;
  auto time = co_await probeServer(std::move(server), std::move(options));
  if (!time) co_return std::nullopt;
  co_return std::chrono::duration_cast<microseconds>(*time);
}

asio::awaitable<ThroughputResult> runThroughput(asio::any_io_executor ex,
                                                std::optional<SpeedEndpoint> override, bool nodeLive,
                                                ThroughputTestArgs args) {
  // Takes the registry out of `args`, so it must not be read from there again.
  const auto registry = args.registry ? std::move(*args.registry) : builtinEndpoints();
  auto endpoint = inTunnelTestEndpoint(override, nodeLive, registry, args.serverId);
  // A missing test point is reported as a result with an error word, not thrown, so the caller
  // handles it like any other failed measurement.
  if (!endpoint) co_return ThroughputResult::only("noTestPoint");
  auto test = sizedThroughputTest(ex, std::move(*endpoint), args.metered);
  // Awaited here rather than returned as a coroutine: `test` lives in this frame and must last
  // until its run ends.
  co_return co_await test.run();
}

// Moves the caller's callbacks into the test's hooks and leaves the client factory at its default.
// The test object stays in this frame until the run has finished or was aborted.
asio::awaitable<ExperimentTestResult> runExperiment(asio::any_io_executor ex, SpeedEndpoint endpoint,
                                                    ExperimentTestPlan plan, ExperimentRunArgs args) {
  ExperimentTestHooks hooks;
  hooks.carrier = std::move(args.carrier);
  hooks.counters = std::move(args.counters);
  hooks.dialedServerIds = std::move(args.dialedServerIds);
  ExperimentTest test(ex, std::move(endpoint), std::move(hooks));
  co_return co_await test.run(std::move(plan), std::move(args.abort));
}

// The closure shares ownership of the helper engine, so the engine outlives a renegotiation under
// way. For another engine, or none, the function can still be called and answers "unsupported"
// with a reason.
SizeRenegotiateFn sizeRenegotiateFor(const std::shared_ptr<VpnEngine>& engine) {
  if (auto helper = helperEngineOf(engine)) return [helper]() { return helper->renegotiateSizes(); };
  return []() -> asio::awaitable<ProbeAnswer> {
    co_return ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false,
                          std::string("this engine does not negotiate sizes")};
  };
}

std::shared_ptr<MtuTester> mtuTestFor(std::shared_ptr<VpnEngine> engine, std::string platform,
                                      bool storeBuild, std::shared_ptr<DfEchoLink> echoLink) {
  // The engine's own tunnel probe belongs to native engines; on Linux the
  // tester always measures with senders, a fresh chain per measurement.
  MtuProbe probe{2, buildSettings().publicResolvers};
  // The tester owns this factory, and the factory the engine and the echo link, so both live at
  // least as long as the tester. The captures are copied into each chain, not moved, since the
  // factory is called again for the next measurement.
  auto factory = [engine = std::move(engine), platform = std::move(platform), storeBuild,
                  echoLink = std::move(echoLink)] {
    return firstSupportedMtuSender(mtuTestSendersFor(engine, platform, storeBuild, echoLink));
  };
  return std::make_shared<SenderMtuTester>(std::move(factory), std::move(probe));
}

}  // namespace

asio::awaitable<LineTestOutcome> runLineSpeedTest(asio::any_io_executor ex, LineSpeedTestArgs args,
                                                  HttpClientFactory plain) {
  // Read once, before the run: the test sizes for every point follow the interfaces present at the
  // start, even if the network changes midway.
  const auto names = co_await activeInterfaceNames();
  const bool cellular = cellularByNames(names);
  LineTestHooks hooks;
  hooks.alongside = std::move(args.alongside);
  // Connects through the same proxy as the speed test itself, so the probe times the path that
  // will be measured.
  hooks.probe = [proxy = args.proxy](std::string host) {
    return oneConnect("speed", std::move(host), kLibreSpeedPort, proxy);
  };
  // May be called for more than one point, so the captures are copied for each test and never used
  // up.
  hooks.testFor = [ex, cellular, proxy = args.proxy, cancel = args.cancel,
                   plain = std::move(plain)](SpeedEndpoint point) -> asio::awaitable<ThroughputResult> {
    // Every client of a cancellable run is the token's, so a cancel closes it.
    HttpClientFactory factory = plain;
    // Without a token the plain factory goes through unchanged, including the empty default that
    // linuxTuningProviders leaves.
    if (cancel)
      factory = [cancel, plain](asio::any_io_executor e) { return cancel->track(std::move(e), plain); };
    auto test = sizedThroughputTest(ex, std::move(point), cellular, std::move(factory), proxy);
    co_return co_await test.run();
  };
  // The token and the server id are moved only now; the hooks above have already taken their own
  // copies of the token and the proxy.
  co_return co_await runServerLineTest(std::move(hooks), std::move(args.cancel), std::move(args.serverId));
}

// Returns the check's problem text, or none when it reports no problem. A failure of the check
// itself leaves as an exception, and the client is closed on both ways out.
asio::awaitable<std::optional<std::string>> checkNodeEndpoint(asio::any_io_executor ex,
                                                              SpeedEndpoint endpoint,
                                                              HttpClientFactory clientFactory) {
  auto client = speedHttpClient(ex, endpoint, std::nullopt, clientFactory);
  std::optional<std::string> problem;
  try {
    problem = co_await nodeEndpointCheck(*client, endpoint);
  } catch (...) {
    // A handler cannot co_await, but close() is a plain call, so the client can be closed here
    // before the exception goes on.
    client->close();
    throw;
  }
  client->close();
  co_return problem;
}

// Reads leniently: a field of the wrong type or an unknown transport word is ignored, not an
// error. {"metered": true, "transport": "other"} keeps only the metered flag, while {"transport":
// "other"} alone leaves nothing to say and gives none.
std::optional<SystemNetwork> SystemNetwork::fromAnswer(const bj::value& answer) {
  const auto* map = answer.if_object();
  if (!map) return std::nullopt;
  SystemNetwork network;
  if (const auto* metered = map->if_contains("metered"); metered && metered->is_bool())
    network.metered = metered->as_bool();
  if (const auto* transport = map->if_contains("transport"); transport && transport->is_string()) {
    const std::string_view text = transport->as_string();
    if (text == "wifi") network.transport = Transport::wifi;
    if (text == "cellular") network.transport = Transport::cellular;
    if (text == "ethernet") network.transport = Transport::ethernet;
  }
  if (!network.metered && !network.transport) return std::nullopt;
  return network;
}

asio::awaitable<CapabilitySet> EngineCapabilities::get() {
  if (*_kept) co_return **_kept;
  // Both pointers are copied before the wait, and only the copies are used after it, so the answer
  // can be stored even if this object has gone by then.
  auto kept = _kept;
  auto engine = _engine;
  CapabilitySet caps;
  try {
    caps = co_await engine->capabilities();
  } catch (const std::exception&) {
    // A failure looks like an empty set to the caller and is not kept, so the next call asks the
    // engine again.
    co_return CapabilitySet{};
  }
  // An empty answer is not kept either; otherwise an engine asked too early would seem to have no
  // capabilities from then on.
  if (!caps.empty()) *kept = caps;
  co_return caps;
}

std::optional<SizeEngine> sizeEngineOf(const VpnEngine& engine, std::string_view, bool) {
  // The native engines of other platforms (by platform text and store flag)
  // are not part of this build.
  if (dynamic_cast<const helper::HelperVpnEngine*>(&engine)) return SizeEngine::desktopHelper;
  return std::nullopt;
}

std::vector<MtuSender> platformMtuSendersFor(std::string_view platform, bool storeBuild,
                                             std::shared_ptr<DfEchoLink> echoLink) {
  // An empty list means no platform sender at all; linuxTuningProviders then leaves the seed
  // sender unset.
  if (platform == "macos" || platform == "android" || (platform == "windows" && storeBuild)) return {};
  // Every platform of this build echoes over the Linux link.
  std::vector<MtuSender> senders;
  // The order matters: the list goes to firstSupportedMtuSender, so the ICMP sender comes before
  // the channel one.
  senders.push_back(builtinIcmpMtuSender(std::move(echoLink)));
  senders.push_back(senderOf(std::make_shared<ChannelMtuSender>()));
  return senders;
}

// Puts the helper's sender ahead of the platform's. On Linux a helper engine gives three senders
// (helper, ICMP, channel) and any other engine two; where the platform list is empty, the helper's
// stands alone.
std::vector<MtuSender> mtuTestSendersFor(const std::shared_ptr<VpnEngine>& engine, std::string_view platform,
                                         bool storeBuild, std::shared_ptr<DfEchoLink> echoLink) {
  std::vector<MtuSender> senders;
  if (auto helper = helperEngineOf(engine)) {
    // The sender holds the engine for as long as a measurement uses it.
    senders.push_back(
        [helper, send = helper::helperMtuSender(*helper)](int payload, std::optional<std::string> host) {
          return send(payload, std::move(host));
        });
  }
  for (auto& sender : platformMtuSendersFor(platform, storeBuild, std::move(echoLink)))
    senders.push_back(std::move(sender));
  return senders;
}

// Loads the settings on each call, so a change takes effect at the next question. It gives none
// when the store has gone or the user set no MTU, which keeps a mere default from passing for a
// choice.
ManualMtuFn manualMtuOf(std::weak_ptr<SettingsStore> settings) {
  return [settings = std::move(settings)]() -> std::optional<int> {
    auto store = settings.lock();
    if (!store) return std::nullopt;
    const auto loaded = store->load();
    if (!loaded.manualMtuSet) return std::nullopt;
    return loaded.manualTuning.mtu;
  };
}

// `small` picks the transfer sizes: the in-tunnel test passes its metered flag, the line test
// whether the interfaces look cellular.
ThroughputTest sizedThroughputTest(asio::any_io_executor ex, SpeedEndpoint endpoint, bool small,
                                   HttpClientFactory clientFactory, std::optional<ProxyConfig> proxy) {
  return ThroughputTest(std::move(ex), std::move(endpoint), ThroughputSizes::forNetwork(small),
                        std::move(clientFactory), std::move(proxy));
}

bool cellularByNames(std::span<const std::string> names) {
  return classifyTransport(names) == Transport::cellular;
}

TuningProviders linuxTuningProviders(asio::any_io_executor ex, std::shared_ptr<VpnEngine> engine,
                                     const std::shared_ptr<AutoHostLink>& hostLink,
                                     std::weak_ptr<SettingsStore> settings, TuningWiring wiring) {
  const bool storeBuild = wiring.storeBuild;
  TuningProviders t;
  // The optimizer's platform: this build runs only on Linux.
  const std::optional<AutoUdpAccelPlatform> accelPlatform = AutoUdpAccelPlatform::linux;
  t.autoUdpAccelOverride = parseAutoUdpAccelPlatforms();
  t.autoUdpStartsOn = autoUdpStartsOnFor(accelPlatform);
  // Needs the override parsed two lines earlier, so keep this order.
  t.autoUdpAccelCandidate = autoUdpAccelCandidateEnabled(accelPlatform, t.autoUdpAccelOverride);
  t.cpuStepUpWithoutMachineLoad = cpuStepUpWithoutMachineLoadFor(accelPlatform);
  t.negotiatedSizesOverride = parseSizeEngines(kNegotiatedSizesOverride);
  // Without an engine there is no size engine, and the gate on the next line stays shut.
  const auto sizeEngine = engine ? sizeEngineOf(*engine, t.mtuPlatform, storeBuild) : std::nullopt;
  t.negotiatedSizesGate = sizeEngine && negotiatedSizesEnabled(*sizeEngine, t.negotiatedSizesOverride);
  t.autoTestEndpointOverride = parseExperimentEndpoint();
  // Holds only for the helper's host link; a null link or another kind turns automatic experiments
  // off.
  t.autoExperimentsEnabled = std::dynamic_pointer_cast<HelperAutoHostLink>(hostLink) != nullptr;
  t.inTunnelSpeedTestAvailable = t.nodeMeasureLive || t.autoTestEndpointOverride.has_value();

  t.autoTuner = std::make_shared<AutoTuner>(systemRandom(), t.autoUdpStartsOn);
  t.mtuBudgetWatch = [] {
    // Each call of the outer function starts a new stopwatch, and the returned function reads its
    // own copy, so concurrent budgets do not disturb each other.
    Stopwatch watch;
    return [watch] { return watch.elapsed(); };
  };

  // Answers "unknown" rather than "not metered"; callers have to judge the network by other means.
  t.networkMetered = []() -> asio::awaitable<std::optional<SystemNetwork>> { co_return std::nullopt; };
  t.connectionProbe = [](VpnServer server, std::optional<ProxyConfig> proxy) {
    return probeConnections(std::move(server), std::move(proxy));
  };
  if (auto senders = platformMtuSendersFor(t.mtuPlatform, storeBuild, wiring.echoLink); !senders.empty())
    t.mtuSeedSender = firstSupportedMtuSender(std::move(senders));
  // Without an engine these two stay null and must be checked before use, unlike sizeRenegotiate
  // below, which can be called in either case.
  if (engine) {
    t.mtuTest = mtuTestFor(engine, t.mtuPlatform, storeBuild, wiring.echoLink);
    t.engineCapabilities = std::make_shared<EngineCapabilities>(engine);
  }
  t.sizeRenegotiate = sizeRenegotiateFor(engine);
  // The override and the live flag are copied at this moment; changing them in the providers later
  // does not reach this closure.
  t.throughputTest = [ex, override = t.autoTestEndpointOverride,
                      nodeLive = t.nodeMeasureLive](ThroughputTestArgs args) {
    return runThroughput(ex, override, nodeLive, std::move(args));
  };
  t.lineSpeedTest = [ex](LineSpeedTestArgs args) { return runLineSpeedTest(ex, std::move(args)); };
  if (t.nodeMeasureLive) {
    // Times one connect to the node's address inside the tunnel, without a proxy. When node
    // measurement is off, the other branch answers none at once, so callers need no separate
    // check.
    t.sessionRttProbe = [] {
      return oneConnect("measure", std::string(kNodeTunnelAddress), kNodeSpeedPort, std::nullopt);
    };
  } else {
    t.sessionRttProbe = []() -> asio::awaitable<std::optional<microseconds>> { co_return std::nullopt; };
  }
  t.nodeEndpointCheck = [ex](SpeedEndpoint endpoint) { return checkNodeEndpoint(ex, std::move(endpoint)); };
  t.experimentRunner = [ex](SpeedEndpoint endpoint, ExperimentTestPlan plan, ExperimentRunArgs args) {
    return runExperiment(ex, std::move(endpoint), std::move(plan), std::move(args));
  };
  t.evidenceDigests = evidenceDigestsProvider(hostLink);
  // The last use of `settings`, hence the move; the pointer stays weak inside the closure, so the
  // providers do not keep the store alive.
  t.manualMtu = manualMtuOf(std::move(settings));
  return t;
}

}  // namespace qb::app
