// The controller's endpoint pick against real listeners in a network
// namespace that each test makes and removes: the built-in servers' addresses
// live on its loopback, nft drops (silences) or rejects the first port, and
// the pick dials with the real TCP connect. The host names of the servers do
// not resolve there: their failures must not count against the route.
//
// PickNamespaceBench (not run by CI, the suite leaves out *Bench.*) times
// whole picks beside a bare connectTcp to the winner, in one run.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

#include "app/connection/connection_controller.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/tests/connection/controller_test_view.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using helper::testing::mustRun;
using helper::testing::Netns;

constexpr const char* kServer1 = "10.79.0.1";
constexpr const char* kServer2 = "10.79.0.2";
constexpr const char* kNet = "unknown|?|direct";

// The controller's pick, as the road runs it.
PortPick pickOf(asio::io_context& io, ConnectionController& controller, const AppSettings& settings,
                rt::LoopClock::duration limit) {
  return qb::testing::runFor(
      io,
      partsOf(controller)
          .pick.pick(settings, std::nullopt, partsOf(controller).fingerprintCache.fingerprint(std::nullopt),
                     {}),
      limit);
}

// The built-in servers on the namespace's addresses, their names under a
// domain that resolves nowhere.
BuildSettings nsSettings() {
  BuildSettings s = BuildSettings::shipped();
  s.server1Ip = kServer1;
  s.server2Ip = kServer2;
  for (std::string* host : {&s.server1Host, &s.server1AltHost, &s.server2Host, &s.server2AltHost,
                            &s.server2ExtraHost, &s.server2ExtraAltHost})
    *host = host->substr(0, host->find('.')) + ".qb-pick.invalid";
  return s;
}

// The app's set over memory, the real connect function, no proxy lane.
ConnectionDeps nsDeps(asio::io_context& io, std::shared_ptr<AppLog> log) {
  auto store = std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  ConnectionDeps deps = makeConnectionDeps(
      io.get_executor(), {store, std::make_shared<ScriptedEngine>(io.get_executor()), false, DeviceInfo{}},
      std::make_shared<MemorySecureStore>(), std::move(log), nullptr);
  deps.route.proxyLane = nullptr;
  return deps;
}

struct Listening {
  const char* ip;
  int port;
};

struct Case {
  const char* name;
  // "drop" or "reject" for every connect to port 443, "" for none.
  const char* first;
  std::vector<Listening> listeners;
  std::vector<int> ports;
  // The winner's address and port; no address: nothing answers.
  const char* winner;
  int port;
  std::map<int, bool> probes;  // port -> answered
};

// What a test's name shows of its case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NamespaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!findExecutable("nft")) GTEST_SKIP() << "needs nft";
    ns.emplace(helper::testing::runPrefix("qbpick"));
    for (const char* a : {kServer1, kServer2}) ns->ip({"addr", "add", std::string(a) + "/32", "dev", "lo"});
  }
  void nft(std::vector<std::string> args) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns->name(), "nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    mustRun(argv);
  }
  std::optional<Netns> ns;
};

class PickNamespace : public NamespaceFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(PickNamespace, TheRaceFindsWhatAnswers) {
  const Case& c = GetParam();
  if (std::string_view(c.first) != "") {
    nft({"add", "table", "inet", "qbpick"});
    nft({"add", "chain", "inet", "qbpick", "out", "{ type filter hook output priority 0; }"});
    std::vector<std::string> rule{"add",   "rule",         "inet", "qbpick", "out", "ip",
                                  "daddr", "10.79.0.0/24", "tcp",  "dport",  "443"};
    if (std::string_view(c.first) == "drop") {
      rule.push_back("drop");
    } else {
      for (const char* w : {"reject", "with", "tcp", "reset"}) rule.push_back(w);
    }
    nft(rule);
  }
  helper::testing::inNamespace(*ns, [&c] {
    BuildSettingsOverride settings(nsSettings());
    asio::io_context io;
    std::vector<std::unique_ptr<qb::testing::LoopbackServer>> servers;
    for (const auto& l : c.listeners)
      servers.push_back(std::make_unique<qb::testing::LoopbackServer>(
          io, [](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; }, l.ip,
          static_cast<unsigned short>(l.port)));
    auto log = std::make_shared<qb::testing::RecordingAppLog>();
    ConnectionController controller(nsDeps(io, log));
    controller.build();
    AppSettings s;
    s.autoTuning = false;
    s.manualPorts = c.ports;
    const PortPick p = pickOf(io, controller, s, 60s);
    const EndpointMemory& memory = controller.deps().endpointMemory->memory();
    if (!c.winner) {
      EXPECT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.port, c.ports.front());
      EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& l) {
        return l.starts_with("race: nothing answered (");
      }));
      ASSERT_TRUE(memory.peekFlags(kNet));
      EXPECT_EQ(memory.peekFlags(kNet)->failedDirectStreak, 1);
    } else {
      ASSERT_TRUE(p.ok()) << c.name;
      EXPECT_EQ(p.winner->endpoint.dial, c.winner) << c.name;
      EXPECT_EQ(p.port, c.port) << c.name;
      EXPECT_EQ(p.ports.front(), c.port);
      ASSERT_TRUE(p.tcpTime);
      EXPECT_LT(*p.tcpTime, 1s);
      const EndpointStat* stat = memory.peek(kNet, p.winner->endpoint);
      ASSERT_TRUE(stat);
      EXPECT_FALSE(stat->tcpMs.empty()) << "the winner's time is learned";
      const std::string id = p.winner->endpoint.serverId;
      ASSERT_TRUE(p.latencies.contains(id));
      EXPECT_TRUE(p.latencies.at(id));
    }
    std::map<int, bool> probes;
    for (const auto& [port, time] : p.portProbes) probes[port] = time.has_value();
    EXPECT_EQ(probes, c.probes) << c.name;
    // Names that do not resolve are never route failures.
    for (const auto& [net, servers] : memory.stats())
      for (const auto& [id, endpoints] : servers)
        for (const auto& [key, stat] : endpoints)
          if (key.find(".qb-pick.invalid") != std::string::npos) {
            EXPECT_EQ(stat.fail, 0) << key;
          }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Pick, PickNamespace,
    ::testing::Values(
        Case{"first port answers", "", {{kServer2, 443}}, {443, 80}, kServer2, 443, {}},
        Case{"first port dropped",
             "drop",
             {{kServer1, 443}, {kServer1, 80}},
             {443, 80, 8080},
             kServer1,
             80,
             {{443, false}, {80, true}}},
        Case{"first port rejected, the third wins",
             "reject",
             {{kServer1, 443}, {kServer1, 8080}},
             {443, 80, 8080},
             kServer1,
             8080,
             {{443, false}, {80, false}, {8080, true}}},
        Case{"nothing answers", "drop", {}, {443, 80}, nullptr, 443, {{443, false}, {80, false}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (char ch : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// The median and the 90th percentile of the samples, in microseconds.
std::string spread(std::vector<std::chrono::microseconds> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * (samples.size() - 1))].count();
  };
  return "median " + std::to_string(at(0.5)) + " us, p90 " + std::to_string(at(0.9)) + " us";
}

// One connect to the address on 443, closed at once, as the race does.
asio::awaitable<bool> bareConnect(std::string address) {
  auto socket = co_await connectTcp(std::move(address), 443, std::nullopt, 1500ms);
  socket.close();
  co_return true;
}

class PickNamespaceBench : public NamespaceFixture {};

// Three runs: the first-ranked endpoint answers; it is silenced and the
// second answers, with the memory kept between picks (after the first pick
// the answering endpoint ranks first) or forgotten before each (every pick
// waits the race's stagger before the second start). Each round times one
// whole pick (port order, ranking, race, learning) and one bare connect to
// the address that won.
TEST_F(PickNamespaceBench, PickBesideABareConnect) {
  struct Run {
    const char* what;
    bool silent;
    bool forget;
    int rounds;
  } runs[] = {{"first endpoint answers", false, false, 100},
              {"first endpoint silent, memory kept", true, false, 100},
              {"first endpoint silent, memory forgotten", true, true, 20}};
  bool silenced = false;
  for (const Run& run : runs) {
    // The rule stays for the runs after it.
    if (run.silent && !silenced) {
      silenced = true;
      nft({"add", "table", "inet", "qbpick"});
      nft({"add", "chain", "inet", "qbpick", "out", "{ type filter hook output priority 0; }"});
      nft({"add", "rule", "inet", "qbpick", "out", "ip", "daddr", kServer1, "drop"});
    }
    helper::testing::inNamespace(
        *ns,
        [&run] {
          BuildSettingsOverride settings(nsSettings());
          asio::io_context io;
          qb::testing::LoopbackServer one(
              io, [](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; }, kServer1, 443);
          qb::testing::LoopbackServer two(
              io, [](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; }, kServer2, 443);
          ConnectionController controller(nsDeps(io, nullptr));
          controller.build();
          AppSettings s;
          s.autoTuning = false;
          s.manualPorts = {443};
          std::vector<std::chrono::microseconds> picks, bare;
          const char* expected = run.silent ? kServer2 : kServer1;
          for (int i = 0; i < run.rounds; ++i) {
            if (run.forget) controller.deps().endpointMemory->reset();
            auto t0 = std::chrono::steady_clock::now();
            const PortPick p = pickOf(io, controller, s, 30s);
            picks.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
            ASSERT_TRUE(p.ok());
            ASSERT_EQ(p.winner->endpoint.dial, expected);
            t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(qb::testing::runFor(io, bareConnect(expected), 5s));
            bare.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
          }
          std::cout << run.what << ", " << run.rounds << " rounds: pick " << spread(picks)
                    << "; bare connectTcp " << spread(bare) << std::endl;
        },
        {.limit = std::chrono::seconds(120)});
  }
}

}  // namespace
}  // namespace qb::app::testing
