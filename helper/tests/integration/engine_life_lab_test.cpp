// The whole engine's life in the lab's client host, on the real
// LinuxNetwork, SoftEtherBackend, NftKillSwitch and intent files:
//
// - a kill-switch connect and a disconnect leave routes, rules, addresses,
//   IPv6 routes, the nftables rule set and the resolver file exactly as
//   they were before the connect;
// - an engine killed with SIGKILL while connected with the kill switch (and
//   the DHCP client it started, as the service manager ends the service's
//   processes; the VPN client lives on): a new engine's recovery removes
//   every leftover and puts the block back,
//   and all the while no packet to the internet host leaves the client
//   outside the tunnel. The internet host counts what arrives from the
//   client's physical address while a probe in the client host sends to it;
//   through the tunnel the server's SecureNAT sends from its own address.
//
// The parent test finds or makes a lab and re-runs this binary in the client
// host, as the attempt lab test does; the two halves of the crash case talk
// through marks in a folder of the build, which both sides see.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "helper/engine/kill_switch/file_kill_switch_store.hpp"
#include "helper/engine/tunnel_engine.hpp"
#include "helper/testing/tunnel_engine_test_view.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

constexpr const char* kLifeMarks = "QB_LIFE_LAB_MARKS";

bool lifeMarkWithin(const fs::path& mark, std::future<Ran>* run, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(mark, ec)) return true;
    if (run && run->wait_for(200ms) == std::future_status::ready) return fs::exists(mark, ec);
    if (!run) std::this_thread::sleep_for(200ms);
  }
  return false;
}

void lifeMark(const fs::path& dir, const char* name, const std::string& text = "\n") {
  std::ofstream(dir / name) << text;
}

class EngineLifeLab : public LabParentTest {
 protected:
  EngineLifeLab()
      : LabParentTest("qb-life-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR",
                                       "QB_RIG_CLIENT_ADDR", "QB_RIG_ECHO_ADDR"}) {}

  Ran inside(const std::string& filter, const fs::path& marks) {
    return inLabEngineRun(env, self, filter, std::string(kLifeMarks) + "=" + marks.string(),
                          std::string(kEngineLabWork) + "=" + (marks / "work").string());
  }
  Ran exec(const std::string& host, std::vector<std::string> argv) {
    std::vector<std::string> args{"exec", host};
    args.insert(args.end(), argv.begin(), argv.end());
    return lab->run(args);
  }

  // Packets the internet host has seen from the client's physical address.
  void startCounting() {
    exec("internet", {"nft", "delete", "table", "inet", "qbleak"});
    for (std::vector<std::string> cmd : {
             std::vector<std::string>{"nft", "add", "table", "inet", "qbleak"},
             std::vector<std::string>{"nft", "add", "chain", "inet", "qbleak", "seen",
                                      "{ type filter hook prerouting priority -300 ; }"},
             std::vector<std::string>{"nft", "add", "rule", "inet", "qbleak", "seen", "ip", "saddr",
                                      env["QB_RIG_CLIENT_ADDR"], "counter"},
         }) {
      auto ran = exec("internet", cmd);
      ASSERT_EQ(ran.exitCode, 0) << ran.output;
    }
  }
  long counted() {
    auto ran = exec("internet", {"nft", "list", "chain", "inet", "qbleak", "seen"});
    std::smatch m;
    static const std::regex packets("counter packets ([0-9]+)");
    if (ran.exitCode != 0 || !std::regex_search(ran.output, m, packets)) return -1;
    return std::stol(m[1]);
  }
  void stopCounting() { exec("internet", {"nft", "delete", "table", "inet", "qbleak"}); }

  // UDP datagrams to the internet host every 100 ms from the client host,
  // until `stop` exists or `seconds` passed; prints how many it sent.
  Ran probe(const fs::path& stop, int seconds) {
    const std::string script = "end=$((SECONDS+" + std::to_string(seconds) +
                               ")); n=0; while [ $SECONDS -lt $end ] && [ ! -e \"$1\" ]; do "
                               "echo leak 2>/dev/null >/dev/udp/" +
                               env["QB_RIG_ECHO_ADDR"] + "/9; n=$((n+1)); sleep 0.1; done; echo sent $n";
    return exec("client", {"/bin/bash", "-c", script, "probe", stop.string()});
  }
};

TEST_F(EngineLifeLab, ConnectDisconnectAndAKilledEngineInTheLabClientHost) {
  const fs::path marks = fs::path(self).parent_path() / ("qb-life-lab-" + std::to_string(::getpid()));
  fs::remove_all(marks);
  fs::create_directories(marks);

  auto plain = inside("EngineLifeInLab.AConnectAndADisconnectLeaveTheHostAsItWas", marks);
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_NE(plain.output.find("[  PASSED  ] 1 test."), std::string::npos) << plain.output;
  fs::remove_all(marks / "work");

  // The counter sees what leaves the client outside the tunnel.
  ASSERT_NO_FATAL_FAILURE(startCounting());
  const auto control = probe(marks / "no-stop", 1);
  EXPECT_GT(counted(), 0) << "the leak counter sees nothing: " << control.output;

  auto first = std::async(std::launch::async, [&] {
    return inside("EngineLifeInLab.ConnectedWithTheKillSwitchUntilKilled", marks);
  });
  const bool connected = lifeMarkWithin(marks / "connected", &first, 180s);
  EXPECT_TRUE(connected) << "the first engine never connected";
  if (connected) {
    const long before = counted();
    auto sending = std::async(std::launch::async, [&] { return probe(marks / "probe-stop", 240); });
    std::this_thread::sleep_for(1s);
    // The engine, and the DHCP client it started, as the service manager
    // ends the service's processes when its main process dies. The VPN
    // client, a service of its own, stays: the new engine must end its session.
    const fs::path dhcpPidFile = marks / "work/run/private/udhcpc.pid";
    const std::string dhcpPid = fs::exists(dhcpPidFile) ? readText(dhcpPidFile) : "";
    auto call = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
    call.insert(call.end(), {"/usr/bin/kill", "-KILL", readText(marks / "pid")});
    auto killed = runProgram(call);
    EXPECT_EQ(killed.exitCode, 0) << killed.output;
    EXPECT_FALSE(dhcpPid.empty()) << "no DHCP client was recorded";
    if (!dhcpPid.empty()) {
      auto dhcpCall = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
      dhcpCall.insert(dhcpCall.end(), {"/usr/bin/kill", "-KILL", dhcpPid.substr(0, dhcpPid.find('\n'))});
      runProgram(dhcpCall);
    }
    const auto end = first.get();
    EXPECT_NE(end.exitCode, 0) << end.output;
    EXPECT_EQ(end.output.find("[  PASSED  ]"), std::string::npos) << "it was not killed:\n" << end.output;
    // A while with no engine at all.
    std::this_thread::sleep_for(2s);

    auto second =
        std::async(std::launch::async, [&] { return inside("EngineLifeInLab.ANewEngineRecovers", marks); });
    EXPECT_TRUE(lifeMarkWithin(marks / "recovered", &second, 240s)) << "the new engine did not recover";
    std::this_thread::sleep_for(1s);
    lifeMark(marks, "probe-stop");
    const auto sent = sending.get();
    const long after = counted();
    EXPECT_EQ(after, before) << "packets left outside the tunnel; probe: " << sent.output;
    std::smatch m;
    static const std::regex count("sent ([0-9]+)");
    ASSERT_TRUE(std::regex_search(sent.output, m, count)) << sent.output;
    EXPECT_GE(std::stoi(m[1]), 20) << sent.output;
    std::printf("leak probe: %s datagrams sent, %ld seen from the client's address before, %ld after\n",
                m[1].str().c_str(), before, after);
    lifeMark(marks, "probe-stopped");

    const auto recovered = second.get();
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
    EXPECT_NE(recovered.output.find("[  PASSED  ] 1 test."), std::string::npos) << recovered.output;
  } else {
    first.get();
  }
  stopCounting();
  fs::remove_all(marks);
}

// ---- inside the lab's client host ----

class EngineLifeInLab : public AttemptInLab {
 protected:
  void SetUp() override {
    AttemptInLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* dir = std::getenv(kLifeMarks);
    ASSERT_TRUE(dir && *dir) << "the parent names the marks folder";
    marks = dir;
    engineDeps.killSwitchStore = std::make_shared<FileKillSwitchStore>(
        paths.stateDir + "/killswitch-intent.json", paths.stateDir + "/killswitch.nft",
        [](const KillSwitchRules& r) { return buildNftRuleset(r); });
    engineDeps.selfPath = "/proc/self/exe";
    engineDeps.statusObserver = [this, life = observing.view()](const VpnStatus& s) {
      if (life.alive()) states.push_back(s);
    };
    engine = std::make_unique<TunnelEngine>(engineDeps, "lab");
  }
  void TearDown() override {
    // The engine's own teardown already ran; the fixture's safety net must
    // not touch a block the engine keeps.
    tornDown = tornDown || engineDone;
    engine.reset();
    AttemptInLab::TearDown();
  }

  bool reached(VpnState state, std::size_t from = 0) const {
    for (std::size_t i = from; i < states.size(); ++i)
      if (states[i].state == state) return true;
    return false;
  }
  bool driveTo(VpnState state, std::chrono::seconds limit, std::size_t from = 0) {
    const qb::testing::RunOptions real{std::chrono::milliseconds(0), limit + 10s};
    return qb::testing::driveUntil(
        io, [&] { return reached(state, from); }, limit, real);
  }
  void recover() { runFor(io, engine->recover(), 200s); }
  void connect() {
    auto request = labRequest(facts["QB_RIG_PASSWORD"]);
    logger->redactor->add(request.password);
    runFor(io, engine->connect(std::move(request), std::nullopt, false), 60s);
    ASSERT_TRUE(driveTo(VpnState::connected, 120s)) << logText();
  }
  void disconnect() {
    runFor(io, engine->stop(), 120s);
    engineDone = true;
    EXPECT_EQ(states.back().state, VpnState::disconnected);
  }
  std::string logText() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
  static std::string pictureText(const HostPicture& p) {
    std::ostringstream out;
    out << p;
    return out.str();
  }
  static std::string blockTable() {
    return programOutput({"/usr/sbin/nft", "list", "table", "inet", NftKillSwitch::kTable});
  }

  fs::path marks;
  std::unique_ptr<TunnelEngine> engine;
  std::vector<VpnStatus> states;
  // After what it writes into: ends first.
  rt::LifeToken observing;
  bool engineDone = false;
};

TEST_F(EngineLifeInLab, AConnectAndADisconnectLeaveTheHostAsItWas) {
  recover();
  EXPECT_TRUE(states.empty());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_NE(blockTable().find("policy drop"), std::string::npos) << blockTable();
  EXPECT_NE(programOutput({"/usr/sbin/ip", "route"}).find("dev vpn_vpn"), std::string::npos);
  disconnect();
  const HostPicture after = pictureOfHost();
  EXPECT_EQ(after, before) << "before:\n" << before << "\nafter:\n" << after;
  EXPECT_FALSE(dhcpClientRuns());
}

// Connects with the kill switch, tells the parent, and waits to be killed.
TEST_F(EngineLifeInLab, ConnectedWithTheKillSwitchUntilKilled) {
  recover();
  ASSERT_NO_FATAL_FAILURE(connect());
  std::ofstream(marks / "before.txt") << pictureText(before);
  std::ofstream(marks / "block.txt") << blockTable();
  std::ofstream(marks / "pid") << ::getpid();
  lifeMark(marks, "connected");
  // Still supervising when the kill comes; bounded all the same.
  driveTo(VpnState::error, 200s);
  ADD_FAILURE() << "not killed within 200 s";
  disconnect();
}

// The start after the kill: the leftovers go, the block comes back.
TEST_F(EngineLifeInLab, ANewEngineRecovers) {
  const std::string beforeKill = readText(marks / "before.txt");
  const std::string blockWhileConnected = readText(marks / "block.txt");
  ASSERT_FALSE(beforeKill.empty());
  ASSERT_NE(blockWhileConnected.find("policy drop"), std::string::npos) << blockWhileConnected;
  // The fixture stopped the stray client, as the service does at start.
  recover();
  ASSERT_EQ(states.size(), 1u) << logText();
  EXPECT_EQ(states[0].state, VpnState::reconnecting);
  EXPECT_TRUE(states[0].needsReconnect);
  EXPECT_TRUE(engine->killSwitchHeld());
  EXPECT_EQ(blockTable(), blockWhileConnected);
  runFor(io, TunnelEngineTestView(*engine).lifecycle().recovered(), 60s);
  // Every leftover is gone: routes, rules, addresses, IPv6 routes, the
  // resolver file and the adapter's MTU are as before the first engine
  // connected; of the rule set, only the block is back (compared above).
  EXPECT_FALSE(dhcpClientRuns());
  auto withoutRuleset = [](const std::string& picture) {
    const auto from = picture.find("ruleset:\n");
    const auto to = picture.find("resolver:\n");
    if (from == std::string::npos || to == std::string::npos) return picture;
    return picture.substr(0, from) + picture.substr(to);
  };
  EXPECT_EQ(withoutRuleset(pictureText(pictureOfHost())), withoutRuleset(beforeKill));
  lifeMark(marks, "recovered");

  // The parent stops its probe before the user's disconnect lifts the block.
  const bool probeStopped = lifeMarkWithin(marks / "probe-stopped", nullptr, 120s);
  EXPECT_TRUE(probeStopped);
  disconnect();
  EXPECT_EQ(pictureText(pictureOfHost()), beforeKill);
  EXPECT_FALSE(engine->killSwitchHeld());
}

}  // namespace
}  // namespace qb::helper
