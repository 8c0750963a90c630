#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "qb_core/engine/channel_mtu_sender.hpp"
#include "qb_core/engine/demo_engine.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/sysex_gate.hpp"
#include "qb_core/engine/unavailable_engine.hpp"
#include "qb_core/mtu/probe_outcome.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/support/support_log_file.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using qb::testing::runFor;

using Texts = std::vector<std::string>;

ConnectRequest request() {
  ConnectRequest r;
  r.primary = VpnServer{"buc-1", "one.vpn.test", 443, "Romania 1", std::nullopt};
  r.fallback = VpnServer{"buc-2", "two.vpn.test", 992, "Romania 2", std::nullopt};
  r.username = "alice@example.test";
  r.password = "pa55word!";
  return r;
}

TEST(Capabilities, ReadsOnlyKnownTextsOfAListInOrder) {
  struct Case {
    const char* answer;
    Texts expected;
  };
  const Case cases[] = {
      {R"(["mtu", 5, "mtu", "warpDrive", "transport.cdnws"])", {"mtu", "transport.cdnws"}},
      {R"({"mtu": true})", {}},
      {R"("mtu")", {}},
      {R"(null)", {}},
      {R"(["setMtu", "restricted", "setMtu", null, ["mtu"], "tls.noSni", "udpAcceleration.restricted"])",
       {"setMtu", "restricted", "tls.noSni", "udpAcceleration.restricted"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseCapabilities(bj::parse(c.answer)).items(), c.expected) << c.answer;

  // Every known text survives the reading.
  bj::array all;
  for (auto text : kKnownCapabilities) all.emplace_back(text);
  EXPECT_EQ(parseCapabilities(all).size(), std::size(kKnownCapabilities));
}

TEST(Capabilities, RestrictedCarriersAndSelectableTransports) {
  struct Case {
    CapabilitySet caps;
    Texts restricted;
    Texts selectable;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"restricted"}, {"udp", "dns", "icmp"}, {}},
      {{"restricted", "transport.rudp.dns"}, {"dns"}, {}},
      {{"transport.rudp.icmp", "restricted", "transport.rudp.udp"}, {"udp", "icmp"}, {}},
      {{"transportSelect"}, {}, {"tcp"}},
      {{"transportSelect", "restricted"}, {"udp", "dns", "icmp"}, {"tcp", "udp", "dns", "icmp"}},
      {{"transportSelect", "restricted", "transport.rudp.icmp"}, {"icmp"}, {"tcp", "icmp"}},
      {{"transportSelect", "transport.rudp.dns"}, {}, {"tcp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VpnTransport::restrictedSupported(c.caps), c.restricted);
    EXPECT_EQ(VpnTransport::selectable(c.caps), c.selectable);
  }
}

TEST(ProbeOutcome, ParsesBooleansAndWireNames) {
  struct Case {
    const char* value;
    std::optional<MtuProbeOutcome> expected;
  };
  const Case cases[] = {
      {"true", MtuProbeOutcome::ok},
      {"false", MtuProbeOutcome::tooBigPath},
      {R"("ok")", MtuProbeOutcome::ok},
      {R"("too_big_local")", MtuProbeOutcome::tooBigLocal},
      {R"("too_big_path")", MtuProbeOutcome::tooBigPath},
      {R"("unsupported")", MtuProbeOutcome::unsupported},
      {R"("tooBigPath")", std::nullopt},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {R"({"outcome": "ok"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMtuProbeOutcome(bj::parse(c.value)), c.expected) << c.value;
}

TEST(ProbeOutcome, ProbeAnswerReadsMapsAndBareOutcomes) {
  auto full =
      ProbeAnswer::parse(bj::parse(R"({"outcome": "ok", "carrier": "udp", "outerDf": true, "reason": "x"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ProbeAnswer{MtuProbeOutcome::ok, "udp", true, "x"}));

  auto lax = ProbeAnswer::parse(bj::parse(R"({"outcome": false, "carrier": null, "outerDf": 1})"));
  ASSERT_TRUE(lax);
  EXPECT_EQ(*lax, (ProbeAnswer{MtuProbeOutcome::tooBigPath, std::nullopt, false, std::nullopt}));

  EXPECT_EQ(ProbeAnswer::parse(bj::parse(R"("too_big_local")")),
            (ProbeAnswer{MtuProbeOutcome::tooBigLocal, std::nullopt, false, std::nullopt}));
  EXPECT_FALSE(ProbeAnswer::parse(bj::parse(R"({"carrier": "udp"})")));
  EXPECT_FALSE(ProbeAnswer::parse(bj::parse(R"([true])")));
  EXPECT_THROW(ProbeAnswer::parse(bj::parse(R"({"outcome": "ok", "carrier": 4})")), ProbeAnswerFormatError);
  EXPECT_THROW(ProbeAnswer::parse(bj::parse(R"({"outcome": "ok", "reason": ["r"]})")),
               ProbeAnswerFormatError);

  EXPECT_EQ(
      json::write(ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false, "not connected"}.toMap()),
      R"({"outcome":"unsupported","outerDf":false,"reason":"not connected"})");
  EXPECT_EQ(json::write(ProbeAnswer{MtuProbeOutcome::ok, "udp", false, std::nullopt}.toMap()),
            R"({"outcome":"ok","outerDf":false})");
}

TEST(SupportLogFile, ReadsNameBytesAndTruncation) {
  auto file = SupportLogFile::fromMap(
      bj::parse(R"({"name": "sysex.log", "data": [104, 105, 0, 255], "truncated": true})"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "sysex.log");
  EXPECT_EQ(file->bytes, (std::vector<std::uint8_t>{104, 105, 0, 255}));
  EXPECT_TRUE(file->truncated);

  auto plain = SupportLogFile::fromMap(bj::parse(R"({"name": "a", "data": [], "truncated": "yes"})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->truncated);

  for (const char* bad : {R"({"name": "a"})", R"({"data": [1]})", R"({"name": 1, "data": [1]})",
                          R"({"name": "a", "data": [256]})", R"({"name": "a", "data": "aGk="})", R"([])"})
    EXPECT_FALSE(SupportLogFile::fromMap(bj::parse(bad))) << bad;
}

TEST(UnavailableEngine, EveryConnectEndsInTheSameErrorUntilDisconnect) {
  asio::io_context io;
  UnavailableVpnEngine engine(io.get_executor());
  VpnStatusReader reader(engine);
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await engine.currentStatus()).state, VpnState::disconnected);
        EXPECT_TRUE((co_await engine.capabilities()).empty());
        for (int i = 0; i < 2; ++i) {
          co_await engine.connect(request());
          auto emitted = co_await reader.next();
          CO_ASSERT_TRUE(emitted.has_value());
          const VpnStatus current = co_await engine.currentStatus();
          const std::vector<const VpnStatus*> both{&*emitted, &current};
          for (const VpnStatus* s : both) {
            EXPECT_EQ(s->state, VpnState::error);
            EXPECT_EQ(s->errorCode, "engine_missing");
            EXPECT_EQ(s->errorMessage, "The VPN engine is not installed on this device.");
          }
        }
        co_await engine.disconnect();
        auto last = co_await reader.next();
        CO_ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->state, VpnState::disconnected);
        EXPECT_EQ((co_await engine.currentStatus()).state, VpnState::disconnected);
      }(),
      5s);
}

class DemoEngine : public ::testing::Test {
 protected:
  rt::ManualClock::Scope clock;
  asio::io_context io;
  FakeVpnEngine engine{io.get_executor()};
};

TEST_F(DemoEngine, PlaysAConnectAndCountsTrafficEachSecond) {
  VpnStatusReader reader(engine);
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto caps = co_await engine.capabilities();
        EXPECT_EQ(caps.items(),
                  Texts(std::begin(kTuningKnobCapabilities), std::end(kTuningKnobCapabilities)));

        ConnectRequest r = request();
        r.tuning = TuningProfile{}.copyWith({.maxConnections = 4});
        const auto start = rt::LoopClock::now();
        co_await engine.connect(r);
        auto connecting = co_await reader.next();
        CO_ASSERT_TRUE(connecting.has_value());
        EXPECT_EQ(connecting->state, VpnState::connecting);
        EXPECT_EQ(connecting->serverId, "buc-1");

        auto connected = co_await reader.next();
        CO_ASSERT_TRUE(connected.has_value());
        EXPECT_EQ(rt::LoopClock::now() - start, 800ms);
        EXPECT_EQ(connected->state, VpnState::connected);
        EXPECT_EQ(connected->serverId, "buc-1");
        EXPECT_EQ(connected->connections, 4);
        EXPECT_EQ(connected->udpActive, true);
        EXPECT_EQ(connected->connectedSince,
                  std::chrono::floor<std::chrono::milliseconds>(rt::Clock::wallNow()));
        EXPECT_EQ(connected->bytesIn, 0);

        for (std::int64_t tick = 1; tick <= 3; ++tick) {
          auto s = co_await reader.next();
          CO_ASSERT_TRUE(s.has_value());
          EXPECT_EQ(rt::LoopClock::now() - start, 800ms + tick * 1s);
          EXPECT_EQ(s->state, VpnState::connected);
          EXPECT_EQ(s->bytesIn, 48000 * tick);
          EXPECT_EQ(s->bytesOut, 9000 * tick);
        }

        co_await engine.disconnect();
        auto disconnecting = co_await reader.next();
        auto disconnected = co_await reader.next();
        CO_ASSERT_TRUE(disconnecting.has_value() && disconnected.has_value());
        EXPECT_EQ(disconnecting->state, VpnState::disconnecting);
        EXPECT_EQ(disconnecting->serverId, "buc-1");
        EXPECT_EQ(disconnected->state, VpnState::disconnected);

        // No more ticks after the disconnect.
        co_await rt::sleepFor(5s);
        EXPECT_EQ(reader.buffered(), 0u);

        // A new session counts from 0 again.
        co_await engine.connect(request());
        co_await reader.next();
        auto again = co_await reader.next();
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->connections.has_value());
        EXPECT_FALSE(again->udpActive.has_value());
        auto firstTick = co_await reader.next();
        CO_ASSERT_TRUE(firstTick.has_value());
        EXPECT_EQ(firstTick->bytesIn, 48000);
        EXPECT_EQ(firstTick->bytesOut, 9000);
        EXPECT_EQ((co_await engine.currentStatus()).bytesIn, 48000);
      }(),
      1min);
}

TEST_F(DemoEngine, UdpIsNeitherAskedNorActiveThroughAProxy) {
  VpnStatusReader reader(engine);
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        ConnectRequest r = request();
        r.tuning = TuningProfile{}.copyWith({.maxConnections = 2, .udpAcceleration = true});
        r.proxy = ProxyConfig::parse("proxy.lan:3128", std::nullopt, std::nullopt);
        co_await engine.connect(r);
        co_await reader.next();
        auto proxied = co_await reader.next();
        CO_ASSERT_TRUE(proxied.has_value());
        EXPECT_EQ(proxied->connections, 2);
        EXPECT_EQ(proxied->udpActive, false);
      }(),
      10s);
}

TEST_F(DemoEngine, DisconnectWithinTheConnectDelayLeavesTheTimerHarmless) {
  VpnStatusReader reader(engine);
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        co_await engine.connect(request());
        co_await rt::sleepFor(300ms);
        co_await engine.disconnect();
        co_await rt::sleepFor(3s);
        std::vector<VpnState> states;
        while (reader.buffered() > 0) states.push_back((co_await reader.next())->state);
        EXPECT_EQ(states, (std::vector<VpnState>{VpnState::connecting, VpnState::disconnecting,
                                                 VpnState::disconnected}));
        EXPECT_EQ((co_await engine.currentStatus()).state, VpnState::disconnected);
      }(),
      10s);
}

TEST(NativeChannels, LinuxHasNoExtensionAndNoChannelProber) {
  asio::io_context io;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        SysexGate gate;
        EXPECT_TRUE(co_await gate.ready());
        EXPECT_TRUE(co_await gate.readyWithin());

        UnsupportedSysexService service(co_await asio::this_coro::executor);
        EXPECT_EQ((co_await service.status()).state, SysexState::unsupported);

        ChannelMtuSender sender;
        std::string message;
        try {
          co_await sender.probe(1372, std::nullopt);
        } catch (const MtuProbeUnsupported& e) {
          message = e.message();
        }
        EXPECT_EQ(message, "mtuProbe not implemented");
      }(),
      5s);
}

// A native side that answers as scripted, for the other platforms' answers.
class ScriptedChannel : public NativeChannel {
 public:
  std::function<bj::value(const bj::object&)> answer;
  bj::object lastArgs;
  std::string_view name() const noexcept override { return kVpnChannel; }
  asio::awaitable<bj::value> invokeMethod(std::string, bj::object args) override {
    lastArgs = args;
    co_return answer(args);
  }
};

TEST(NativeChannels, ChannelMtuSenderReadsAnswersAndFailures) {
  asio::io_context io;
  auto channel = std::make_shared<ScriptedChannel>();
  ChannelMtuSender sender(channel);
  struct Case {
    std::function<bj::value(const bj::object&)> answer;
    std::optional<MtuProbeOutcome> outcome;
    std::string unsupported;
  };
  const Case cases[] = {
      {[](auto&) { return bj::value(true); }, MtuProbeOutcome::ok, ""},
      {[](auto&) { return bj::value("too_big_local"); }, MtuProbeOutcome::tooBigLocal, ""},
      {[](auto&) { return bj::value(); }, std::nullopt, "mtuProbe: no answer"},
      {[](auto&) { return bj::value("unsupported"); }, std::nullopt, "mtuProbe: unsupported"},
      {[](auto&) -> bj::value { throw PlatformError("unsupported", "no raw sockets"); }, std::nullopt,
       "mtuProbe: no raw sockets"},
      {[](auto&) -> bj::value { throw PlatformError("denied", "no"); }, MtuProbeOutcome::tooBigPath, ""},
      {[](auto&) -> bj::value { throw MissingPluginError("none"); }, std::nullopt,
       "mtuProbe not implemented"},
  };
  for (const auto& c : cases) {
    channel->answer = c.answer;
    auto [outcome, unsupported] = runFor(
        io,
        [&]() -> asio::awaitable<std::pair<std::optional<MtuProbeOutcome>, std::string>> {
          try {
            co_return std::pair(std::optional(co_await sender.probe(1372, "9.9.9.9")), std::string());
          } catch (const MtuProbeUnsupported& e) {
            co_return std::pair(std::optional<MtuProbeOutcome>(), e.message());
          }
        }(),
        5s);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(unsupported, c.unsupported);
  }
  EXPECT_EQ(json::write(channel->lastArgs), R"({"size":1400,"payload":1372,"host":"9.9.9.9"})");
  channel->answer = [](auto&) { return bj::value(true); };
  EXPECT_EQ(runFor(io, sender.probe(1000, std::nullopt), 5s), MtuProbeOutcome::ok);
  EXPECT_EQ(json::write(channel->lastArgs), R"({"size":1028,"payload":1000})");
}

TEST(NativeChannels, SysexStatusFromMap) {
  struct Case {
    const char* map;
    SysexStatus expected;
  };
  const Case cases[] = {
      {R"({"state": "needs_user_approval", "code": 3, "message": "approve"})",
       {SysexState::needsUserApproval, 3, "approve"}},
      {R"({"state": "warp", "message": ""})", {SysexState::idle, std::nullopt, std::nullopt}},
      {R"({"code": "3"})", {SysexState::idle, std::nullopt, std::nullopt}},
      {R"({"state": "unsupported"})", {SysexState::idle, std::nullopt, std::nullopt}},
      {R"("active")", {SysexState::unsupported, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(SysexStatus::fromMap(bj::parse(c.map)), c.expected) << c.map;
  EXPECT_EQ(SysexStatus::fromMap(bj::parse(R"({"state": "active"})")).toString(),
            "SysexStatus(SysexState.active, code: null, message: null)");
}

}  // namespace
}  // namespace qb
