// One connection attempt of the engine against the lab's SoftEther server
// (tests/rig), inside the lab's client host, on the real LinuxNetwork,
// SoftEtherBackend and NftKillSwitch: a connected tunnel with its lease,
// split routes, IPv6 guard, DNS and MTU that a ping goes through; a wrong
// password; a server whose DHCP is off; and a whole session run whose server
// is killed and started again. After the teardown the host is as it was.
// The parent test finds or makes a lab and re-runs this binary in the client
// host, as the SoftEther session lab test does.
//
// The lab's client build sends no SNI of ours, negotiates no packet sizes and
// takes no transport selection: those paths of the attempt are covered only
// by the unit tests on fakes (helper/tests/unit/engine/attempt_test.cpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "helper/engine/attempt.hpp"
#include "helper/engine/host_intents.hpp"
#include "helper/engine/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/session_run.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/engine/teardown.hpp"
#include "helper/engine/tunnel_mtu.hpp"
#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/linux/net/port_owner.hpp"
#include "helper/platform/linux/process/system_command_runner.hpp"
#include "helper/softether/client_features.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/softether_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/testing/memory_kill_switch_store.hpp"
#include "helper/tests/integration/lab_support.hpp"
#include "helper/util/find_executable.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;

constexpr const char* kAttemptInLabFlag = "QB_ATTEMPT_IN_LAB";

class AttemptLab : public LabParentTest {
 protected:
  AttemptLab()
      : LabParentTest("qb-attempt-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR"}) {}

  // Runs the inner tests matching `filter` in the lab's client host.
  Ran inside(const std::string& filter, const std::string& extraEnv = "QB_SESSION_LAB_MARKS=") {
    auto call = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
    call.insert(call.end(), {"/usr/bin/env", std::string(kAttemptInLabFlag) + "=1",
                             "QB_ATTEMPT_LAB_NETNS=" + netNamespace(env["QB_RIG_CLIENT_PID"]),
                             "QB_RIG_DIR=" + env["QB_RIG_DIR"], extraEnv, self, "--gtest_filter=" + filter,
                             "--gtest_color=no"});
    return runProgram(call);
  }

  // Whether `mark` appeared before `limit`, or before the inner run ended.
  static bool waitForMark(const fs::path& mark, std::future<Ran>& run, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (fs::exists(mark, ec)) return true;
      if (run.wait_for(200ms) == std::future_status::ready) return fs::exists(mark, ec);
    }
    return false;
  }
};

TEST_F(AttemptLab, OneAttemptOfTheEngineInTheLabClientHost) {
  auto up = inside("AttemptInLab.ConnectsAndLeavesNothing:AttemptInLab.WrongPasswordIsRefused");
  EXPECT_EQ(up.exitCode, 0) << up.output;
  EXPECT_NE(up.output.find("[  PASSED  ] 2 tests."), std::string::npos) << up.output;

  // The server's DHCP off for the no-lease run, and on again whatever happens.
  auto off = lab->run({"nat-dhcp-off"});
  ASSERT_EQ(off.exitCode, 0) << off.output;
  auto noLease = inside("AttemptInLab.NoLeaseAfterTheFullWait");
  auto on = lab->run({"nat-dhcp-on"});
  EXPECT_EQ(on.exitCode, 0) << on.output;
  EXPECT_EQ(noLease.exitCode, 0) << noLease.output;
  EXPECT_NE(noLease.output.find("[  PASSED  ] 1 test."), std::string::npos) << noLease.output;

  // A whole session run: the server is killed while the tunnel is up and
  // started again while the run waits to reconnect. The inner test marks
  // where it is in a folder of the build, which both sides see.
  const fs::path marks = fs::path(self).parent_path() / ("qb-session-lab-" + std::to_string(::getpid()));
  fs::remove_all(marks);
  fs::create_directories(marks);
  auto run = std::async(std::launch::async, [&] {
    return inside("AttemptInLab.ASessionRunReconnectsOnceTheKilledServerIsBack",
                  "QB_SESSION_LAB_MARKS=" + marks.string());
  });
  const bool connected = waitForMark(marks / "connected", run, 180s);
  EXPECT_TRUE(connected) << "the run never connected";
  if (connected) {
    auto kill = lab->run({"server-kill"});
    EXPECT_EQ(kill.exitCode, 0) << kill.output;
    EXPECT_TRUE(waitForMark(marks / "lost", run, 120s)) << "the loss was not seen";
    auto start = lab->run({"server-start"});
    EXPECT_EQ(start.exitCode, 0) << start.output;
  }
  auto session = run.get();
  // Started again whatever happened: later cases need it.
  lab->run({"server-start"});
  fs::remove_all(marks);
  EXPECT_EQ(session.exitCode, 0) << session.output;
  EXPECT_NE(session.output.find("[  PASSED  ] 1 test."), std::string::npos) << session.output;

  auto pgrepCall = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
  pgrepCall.insert(pgrepCall.end(),
                   {"/usr/bin/pgrep", "-f", "^" + env["QB_RIG_VPNCLIENT_DIR"] + "/vpnclient execsvc"});
  auto left = runProgram(pgrepCall);
  EXPECT_EQ(left.exitCode, 1) << "vpnclient processes left: " << left.output;
}

// ---- inside the lab's client host ----

// The Debian client's management port; the service's own build listens on 9930.
constexpr int kAttemptLabClientPort = 9931;

// What the host's network looks like, in the texts the tools print.
struct HostPicture {
  std::string routes;
  std::string routes6;
  std::string rules;
  std::string addresses;
  std::string ruleset;
  std::string resolver;
  std::string mtu;

  bool operator==(const HostPicture&) const = default;
};

std::string programOutput(std::vector<std::string> argv) {
  auto ran = runProgram(argv);
  return ran.output;
}

HostPicture pictureOfHost() {
  HostPicture p;
  p.routes = programOutput({"/usr/sbin/ip", "route", "show", "table", "all"});
  p.routes6 = programOutput({"/usr/sbin/ip", "-6", "route", "show", "table", "all"});
  p.rules = programOutput({"/usr/sbin/ip", "rule"});
  p.addresses = programOutput({"/usr/sbin/ip", "-o", "addr"});
  p.ruleset = programOutput({"/usr/sbin/nft", "list", "ruleset"});
  std::error_code ec;
  p.resolver = fs::exists("/etc/resolv.conf", ec) ? readText("/etc/resolv.conf") : "(none)";
  p.mtu = fs::exists("/sys/class/net/vpn_vpn/mtu", ec) ? readText("/sys/class/net/vpn_vpn/mtu") : "(none)";
  return p;
}

std::ostream& operator<<(std::ostream& out, const HostPicture& p) {
  return out << "routes:\n"
             << p.routes << "routes6:\n"
             << p.routes6 << "rules:\n"
             << p.rules << "addresses:\n"
             << p.addresses << "ruleset:\n"
             << p.ruleset << "resolver:\n"
             << p.resolver << "mtu: " << p.mtu;
}

class AttemptInLab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* flag = std::getenv(kAttemptInLabFlag);
    auto* netns = std::getenv("QB_ATTEMPT_LAB_NETNS");
    auto* rigDir = std::getenv("QB_RIG_DIR");
    if (!flag || !netns || !rigDir) GTEST_SKIP() << "runs only inside the lab's client host";
    // Never start a SoftEther program, or change routes, outside the lab host.
    ASSERT_EQ(netNamespace("self"), netns) << "not inside the lab's client host";
    facts = parseEnv(readText(fs::path(rigDir) / "lab.env"));
    for (const char* key : {"QB_RIG_VPNCLIENT_DIR", "QB_RIG_SERVER_ADDR", "QB_RIG_SERVER_PORT",
                            "QB_RIG_SERVER_NAME", "QB_RIG_USER", "QB_RIG_PASSWORD", "QB_RIG_TUNNEL_GATEWAY"})
      ASSERT_FALSE(facts[key].empty()) << key << " missing from the lab's facts";
    clientDir = facts["QB_RIG_VPNCLIENT_DIR"];
    work = fs::path("/tmp") / ("qb-attempt-lab-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);

    auto redactor = std::make_shared<Redactor>();
    logger = std::make_shared<HelperLogger>(
        redactor, [this](const std::string& l) { lines.push_back(l); }, LogLevel::debug);
    const Log log(logger);
    runner = std::make_shared<SystemCommandRunner>();
    service = std::make_shared<ProcessClientService>(clientDir, runner, log);
    ASSERT_TRUE(runFor(io, service->forceStop(10s), 20s));
    ensureEnglishLangConfig(clientDir);
    const auto vpnclient = clientDir + "/vpnclient";
    const auto vpncmd = clientDir + "/vpncmd";

    paths = LinuxPaths::forDirectories((work / "run").string(), (work / "state").string());
    auth =
        std::make_shared<ClientRpcAuth>(clientDir, std::make_shared<PosixSecretFiles>(paths.privateDir), log);
    guard = std::make_shared<NftRpcGuard>(runner, paths, log, false, std::nullopt, kAttemptLabClientPort);
    LinuxNetworkSettings settings;
    // The managed resolv.conf of the host only: the machine's own resolver
    // service must never hear of this host's links.
    // The DHCP client is busybox's, as in the lab's own checks.
    const auto busybox = findExecutable("busybox");
    ASSERT_TRUE(busybox);
    const std::string udhcpc = (work / "udhcpc").string();
    fs::create_symlink(*busybox, udhcpc);
    settings.programLookup = [udhcpc](std::string_view name) -> std::optional<std::string> {
      if (name == "resolvectl" || name == "resolvconf" || name == "busctl" || name == "nmcli")
        return std::nullopt;
      if (name == "udhcpc") return udhcpc;
      return findExecutable(name);
    };
    network = std::make_shared<LinuxNetwork>(runner, paths, log, QB_DHCP_HOOK_TEST_BIN, nullptr, settings);

    SoftEtherDeps deps;
    deps.clientService = service;
    deps.secretFiles = std::make_shared<PosixSecretFiles>(paths.privateDir);
    deps.log = log;
    auto net = network;
    deps.tunnelInterfaceExists = [net] { return net->tunnelInterfaceExists(); };
    deps.setTunnelMac = [net](Mac mac) { return net->setTunnelMac(mac); };
    auto rpcGuard = guard;
    deps.ensureRpcGuard = [rpcGuard] { return rpcGuard->ensure(); };
    deps.checkManagementPort = [](int pid) { return checkPortOwner(kAttemptLabClientPort, pid); };
    deps.build.guardRequired = true;
    deps.build.serverName = nativeServerName(vpnclient, vpncmd);
    deps.build.sniName = nativeSniName(vpnclient, vpncmd);
    deps.build.sniFallback = nativeSniFallback(vpnclient, vpncmd);
    deps.build.sizeNegotiation = nativeSizeNegotiation(vpnclient, vpncmd);
    deps.build.transportSelect = nativeTransportSelect(vpnclient, vpncmd);
    backend = std::make_shared<SoftEtherBackend>(io.get_executor(), clientDir, runner, auth, std::move(deps));

    engineDeps.executor = io.get_executor();
    engineDeps.log = log;
    engineDeps.hostRoutes = network;
    engineDeps.tunnelLink = network;
    engineDeps.dnsConfig = network;
    engineDeps.pathProbe = network;
    engineDeps.networkRecovery = network;
    engineDeps.backend = backend;
    engineDeps.killSwitch = std::make_shared<NftKillSwitch>(runner, paths);
    engineDeps.killSwitchStore = std::make_shared<MemoryKillSwitchStore>();
    engineDeps.monoMs = [] { return rt::Clock::monoMs(); };
    status = std::make_unique<StatusPublisher>(io.get_executor(), log, engineDeps.monoMs);
    keeper = std::make_unique<KillSwitchKeeper>(engineDeps.killSwitch, engineDeps.killSwitchStore, log);
    mtu = std::make_unique<TunnelMtu>(network, backend, *status, log);
    ctx = std::make_unique<EngineContext>(
        EngineContext{engineDeps, kEngineTimings, *status, *keeper, lifecycle, intents, *mtu, attemptFacts});

    // The client is readied once before the picture of the host is taken:
    // its adapter belongs to the client, not to the attempt.
    runFor(io, backend->prepare(), 90s);
    before = pictureOfHost();
  }

  void TearDown() override {
    // A test that stopped early still takes its host changes down.
    if (ctx && !tornDown) runFor(io, teardown(*ctx, false), 90s);
    if (backend) runFor(io, backend->shutdown(), 90s);
    if (service) runFor(io, service->forceStop(10s), 20s);
    if (auth) runFor(io, auth->remove(), 20s);
    if (guard) runFor(io, guard->remove(), 20s);
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  ConnectRequest labRequest(std::string password) {
    ConnectRequest r;
    r.primary.id = "lab-1";
    r.primary.host = facts["QB_RIG_SERVER_ADDR"];
    r.primary.port = std::stoi(facts["QB_RIG_SERVER_PORT"]);
    r.primary.tlsName = facts["QB_RIG_SERVER_NAME"];
    r.fallback = r.primary;
    r.username = facts["QB_RIG_USER"];
    r.password = std::move(password);
    r.killSwitch = true;
    r.tuning = TuningProfile{}.copyWith({.mtu = 1380});
    return r;
  }

  // The kill switch as the run engages it, then one attempt on the lab server.
  AttemptResult attemptOnce(ConnectRequest request) {
    logger->redactor->add(request.password);
    const std::string server = facts["QB_RIG_SERVER_ADDR"];
    session = std::make_shared<Session>(
        std::move(request), false, std::nullopt,
        VirtualMacPolicy([] { return std::string("lab-install-id-0123456789"); }), AutoIntent{"lab", 1});
    KillSwitchRules rules{TunnelLink::kTunnelInterface, {server}, std::nullopt};
    runFor(io, keeper->engage(rules, {}), 30s);
    ReconnectEndpoint entry{"lab-1", server, facts["QB_RIG_SERVER_NAME"],
                            std::stoi(facts["QB_RIG_SERVER_PORT"]), false};
    AttemptOptions options;
    options.addresses[server] = {server};
    return runFor(io, attempt(*ctx, session, entry, {server}, 30s, std::move(options)), 120s);
  }

  // The run's teardown, then the host must be as it was before the attempt.
  void tearDownAndCompare() {
    tornDown = true;
    runFor(io, teardown(*ctx, false), 90s);
    EXPECT_EQ(pictureOfHost(), before) << "before:\n" << before << "\nafter:\n" << pictureOfHost();
  }

  bool dhcpClientRuns() { return runProgram({"/usr/bin/pgrep", "-x", "udhcpc"}).exitCode == 0; }

  // What the quiet clean-up of a failed attempt must have taken away: the
  // DHCP client and the VPN account; no address came onto the adapter.
  void expectQuietlyCleanedUp() {
    EXPECT_FALSE(dhcpClientRuns());
    EXPECT_EQ(runFor(io, backend->poll(), 20s).phase, TunnelPhase::offline);
    const auto address = programOutput({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "vpn_vpn"});
    EXPECT_EQ(address, "") << address;
  }

  std::map<std::string, std::string> facts;
  std::string clientDir;
  fs::path work;
  std::vector<std::string> lines;
  std::shared_ptr<HelperLogger> logger;
  std::shared_ptr<SystemCommandRunner> runner;
  std::shared_ptr<ProcessClientService> service;
  LinuxPaths paths;
  std::shared_ptr<ClientRpcAuth> auth;
  std::shared_ptr<NftRpcGuard> guard;
  std::shared_ptr<LinuxNetwork> network;
  std::shared_ptr<SoftEtherBackend> backend;
  EngineDeps engineDeps;
  std::unique_ptr<StatusPublisher> status;
  std::unique_ptr<KillSwitchKeeper> keeper;
  Lifecycle lifecycle;
  HostIntents intents{"lab"};
  std::unique_ptr<TunnelMtu> mtu;
  AttemptFacts attemptFacts;
  std::unique_ptr<EngineContext> ctx;
  std::shared_ptr<Session> session;
  HostPicture before;
  bool tornDown = false;
  boost::asio::io_context io;
};

bool hasLine(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(AttemptInLab, ConnectsAndLeavesNothing) {
  const auto result = attemptOnce(labRequest(facts["QB_RIG_PASSWORD"]));
  ASSERT_EQ(result.outcome, Outcome::connected)
      << result.code.value_or("") << ": " << result.message.value_or("");

  const std::string gateway = facts["QB_RIG_TUNNEL_GATEWAY"];
  const auto routes = programOutput({"/usr/sbin/ip", "route"});
  EXPECT_TRUE(hasLine(routes, "0.0.0.0/1 via " + gateway + " dev vpn_vpn")) << routes;
  EXPECT_TRUE(hasLine(routes, "128.0.0.0/1 via " + gateway + " dev vpn_vpn")) << routes;
  EXPECT_TRUE(hasLine(routes, facts["QB_RIG_SERVER_ADDR"] + " via")) << routes;
  const auto routes6 = programOutput({"/usr/sbin/ip", "-6", "route"});
  // The kernel shows unreachable routes on "lo", whatever link they were added on.
  EXPECT_TRUE(hasLine(routes6, "unreachable ::/1 ")) << routes6;
  EXPECT_TRUE(hasLine(routes6, "unreachable 8000::/1 ")) << routes6;
  const auto address = programOutput({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "vpn_vpn"});
  EXPECT_TRUE(hasLine(address, "inet 198.18.")) << address;
  EXPECT_TRUE(hasLine(readText("/etc/resolv.conf"), "nameserver " + gateway)) << readText("/etc/resolv.conf");
  EXPECT_EQ(readText("/sys/class/net/vpn_vpn/mtu"), "1380\n");
  const auto block = programOutput({"/usr/sbin/nft", "list", "table", "inet", "quillbarrow"});
  EXPECT_TRUE(hasLine(block, "policy drop")) << block;
  // Through the tunnel, with the block on: the SecureNAT gateway answers.
  const auto ping = runProgram({*findExecutable("busybox"), "ping", "-c", "1", "-W", "3", gateway});
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  // And the internet beyond the server goes through the tunnel too.
  const auto beyond = programOutput({"/usr/sbin/ip", "route", "get", "203.0.113.10"});
  EXPECT_TRUE(hasLine(beyond, "dev vpn_vpn")) << beyond;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("tunnel up on lab-1 (peer ") != l.npos;
  }));

  tearDownAndCompare();
  EXPECT_FALSE(dhcpClientRuns());
}

TEST_F(AttemptInLab, WrongPasswordIsRefused) {
  const auto result = attemptOnce(labRequest("not-" + facts["QB_RIG_PASSWORD"]));
  EXPECT_EQ(result.outcome, Outcome::rejected);
  EXPECT_EQ(result.code, "auth_failed");
  expectQuietlyCleanedUp();
  tearDownAndCompare();
}

TEST_F(AttemptInLab, NoLeaseAfterTheFullWait) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = attemptOnce(labRequest(facts["QB_RIG_PASSWORD"]));
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_EQ(result.code, "server_unreachable");
  EXPECT_EQ(result.message, "no DHCP lease from the VPN");
  EXPECT_TRUE(result.noDhcp);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(session->macPolicy.oneOff()) << "the full wait switches the virtual MAC";
  expectQuietlyCleanedUp();
  tearDownAndCompare();
}

// The engine's whole run: connected, the server killed (the parent does it
// when told so by a mark), a loss and tries that fail while it is down, then
// connected again once it is back; a user stop leaves the host as it was.
TEST_F(AttemptInLab, ASessionRunReconnectsOnceTheKilledServerIsBack) {
  const char* marksDir = std::getenv("QB_SESSION_LAB_MARKS");
  if (!marksDir || !*marksDir) GTEST_SKIP() << "the parent's session case runs this one";
  const fs::path marks = marksDir;
  auto mark = [&marks](const char* name) { std::ofstream(marks / name).put('\n'); };
  auto request = labRequest(facts["QB_RIG_PASSWORD"]);
  logger->redactor->add(request.password);
  session = std::make_shared<Session>(
      std::move(request), false, std::nullopt,
      VirtualMacPolicy([] { return std::string("lab-install-id-0123456789"); }), AutoIntent{"lab", 1});
  std::vector<VpnState> states;
  status->setObserver([&states](const VpnStatus& s) { states.push_back(s.state); });
  bool ended = false;
  boost::asio::co_spawn(io, runSession(*ctx, session, RunHooks{}),
                        [&ended](std::exception_ptr) { ended = true; });
  const qb::testing::RunOptions real{std::chrono::milliseconds(0), std::chrono::seconds(400)};
  auto reached = [&states](VpnState state, std::size_t from) {
    return std::find(states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())),
                     states.end(), state) != states.end();
  };
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::connected, 0) || ended; }, 120s, real));
  ASSERT_FALSE(ended);
  const auto firstUp = states.size();
  mark("connected");
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::reconnecting, firstUp) || ended; }, 90s, real));
  EXPECT_FALSE(ended);
  mark("lost");
  const auto lostLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("tunnel lost: session ended") != l.npos;
  });
  EXPECT_NE(lostLine, lines.end());
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::connected, firstUp) || ended; }, 240s, real));
  EXPECT_FALSE(ended);
  EXPECT_EQ(std::count(states.begin(), states.end(), VpnState::error), 0);

  // The user's stop: the run ends disconnected and takes everything down.
  session->cancel();
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return ended; }, 120s, real));
  EXPECT_EQ(states.back(), VpnState::disconnected);
  tornDown = true;
  EXPECT_EQ(pictureOfHost(), before) << "before:\n" << before << "\nafter:\n" << pictureOfHost();
  EXPECT_FALSE(dhcpClientRuns());
}

}  // namespace
}  // namespace qb::helper
