#pragma once

// The inner half of the engine's lab tests: the engine's collaborators for
// real (LinuxNetwork, SoftEtherBackend, NftKillSwitch) inside the lab's
// client host, one attempt on the lab server, the run's teardown and a
// picture of the host to compare before and after. The parent half
// (lab_support.hpp) re-runs the test binary in that host with
// `inLabEngineRun`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/run/teardown.hpp"
#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/port_owner.hpp"
#include "helper/softether/client_features.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/softether_backend.hpp"
#include "helper/testing/engine_parts.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/testing/memory_kill_switch_store.hpp"
#include "helper/tests/integration/lab_support.hpp"
#include "process/find_executable.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::runFor;

inline constexpr const char* kAttemptInLabFlag = "QB_ATTEMPT_IN_LAB";
// The inner run's work folder when the parent names one (else one per process).
inline constexpr const char* kEngineLabWork = "QB_ENGINE_LAB_WORK";

// The system's runner, counting the programs it starts, by file name.
class LabCountingRunner : public SystemCommandRunner {
 public:
  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override {
    note(executable);
    return SystemCommandRunner::run(std::move(executable), std::move(args), std::move(options));
  }
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options = {}) override {
    note(executable);
    return SystemCommandRunner::start(std::move(executable), std::move(args), std::move(onLine),
                                      std::move(options));
  }
  int started() const {
    int n = 0;
    for (const auto& [name, count] : byName) n += count;
    return n;
  }
  std::map<std::string, int> byName;

 private:
  void note(const std::string& executable) { ++byName[fs::path(executable).filename().string()]; }
};

// Runs the inner tests matching `filter` of the test binary `self` in the
// lab's client host (`env`: the lab's facts), with one more environment
// setting `extraEnv` ("NAME=value").
inline Ran inLabEngineRun(std::map<std::string, std::string>& env, const std::string& self,
                          const std::string& filter, const std::string& extraEnv = "QB_ATTEMPT_LAB_EXTRA=",
                          const std::string& moreEnv = "QB_ATTEMPT_LAB_MORE=") {
  auto call = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
  call.insert(call.end(), {"/usr/bin/env", std::string(kAttemptInLabFlag) + "=1",
                           "QB_ATTEMPT_LAB_NETNS=" + netNamespace(env["QB_RIG_CLIENT_PID"]),
                           "QB_RIG_DIR=" + env["QB_RIG_DIR"], extraEnv, moreEnv, self,
                           "--gtest_filter=" + filter, "--gtest_color=no"});
  return runProgram(call);
}

// The Debian client's management port; the service's own build listens on 9930.
inline constexpr int kAttemptLabClientPort = 9931;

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

inline std::string programOutput(std::vector<std::string> argv) {
  auto ran = runProgram(argv);
  return ran.output;
}

inline HostPicture pictureOfHost() {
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

inline std::ostream& operator<<(std::ostream& out, const HostPicture& p) {
  return out << "routes:\n"
             << p.routes << "routes6:\n"
             << p.routes6 << "rules:\n"
             << p.rules << "addresses:\n"
             << p.addresses << "ruleset:\n"
             << p.ruleset << "resolver:\n"
             << p.resolver << "mtu: " << p.mtu;
}

// The helper's log in the lab (lab.sh's default), from byte `from` on: a
// lab named by the caller may hold an earlier helper's lines.
inline std::string labHelperLog(const std::string& rigDir, std::uintmax_t from = 0) {
  std::ifstream in(fs::path(rigDir) / "helper/helper.log");
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the helper's log ends now (0 while there is none).
inline std::uintmax_t labHelperLogSize(const std::string& rigDir) {
  std::error_code ec;
  const auto size = fs::file_size(fs::path(rigDir) / "helper/helper.log", ec);
  return ec ? 0 : size;
}

// The start of every inner test: skipped outside the lab's client host (as
// a plain test run sees it), then the lab's facts. A derived SetUp goes on
// only when `inLab()`.
class InLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inLabHost(kAttemptInLabFlag, "QB_ATTEMPT_LAB_NETNS", {"QB_RIG_DIR"})) return;
    rig = std::getenv("QB_RIG_DIR");
    facts = parseEnv(readText(fs::path(rig) / "lab.env"));
  }

  bool inLab() const { return !IsSkipped() && !HasFatalFailure(); }

  std::string rig;
  std::map<std::string, std::string> facts;
};

class AttemptInLab : public InLabTest {
 protected:
  void SetUp() override {
    InLabTest::SetUp();
    if (!inLab()) return;
    for (const char* key : {"QB_RIG_VPNCLIENT_DIR", "QB_RIG_SERVER_ADDR", "QB_RIG_SERVER_PORT",
                            "QB_RIG_SERVER_NAME", "QB_RIG_USER", "QB_RIG_PASSWORD", "QB_RIG_TUNNEL_GATEWAY"})
      ASSERT_FALSE(facts[key].empty()) << key << " missing from the lab's facts";
    clientDir = facts["QB_RIG_VPNCLIENT_DIR"];
    // A folder named by the parent outlives this process: a later run in the
    // host finds the state files an earlier one left (a crash and a restart).
    if (const char* kept = std::getenv(kEngineLabWork); kept && *kept) {
      work = kept;
    } else {
      work = fs::path("/tmp") / ("qb-attempt-lab-" + std::to_string(::getpid()));
      fs::remove_all(work);
    }
    fs::create_directories(work);

    auto redactor = std::make_shared<Redactor>();
    logger = std::make_shared<HelperLogger>(
        redactor, [this](const std::string& l) { lines.push_back(l); }, LogLevel::debug);
    const Log log(logger);
    runner = std::make_shared<LabCountingRunner>();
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
    fs::remove(udhcpc);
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
    useHostNetwork(engineDeps, network);
    engineDeps.backend = backend;
    engineDeps.killSwitch = std::make_shared<NftKillSwitch>(runner, paths);
    engineDeps.killSwitchStore = std::make_shared<MemoryKillSwitchStore>();
    engineDeps.monoMs = [] { return rt::Clock::monoMs(); };
    parts = std::make_unique<EngineContextParts>(engineDeps, "lab", engineDeps.monoMs);

    // The client is readied once before the picture of the host is taken:
    // its adapter belongs to the client, not to the attempt.
    // On a loaded machine the first start can miss the client's 20 s
    // readiness window; the engine's next attempt would prepare it again,
    // and so does the fixture, once.
    bool prepared = false;
    try {
      runFor(io, backend->prepare(), 90s);
      prepared = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lab fixture: first preparation failed (%s); preparing again\n", e.what());
    }
    if (!prepared) runFor(io, backend->prepare(), 90s);
    before = pictureOfHost();
  }

  void TearDown() override {
    // A test that stopped early still takes its host changes down.
    if (parts && !tornDown) runFor(io, teardown(parts->ctx, false), 90s);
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
    runFor(io, parts->keeper.engage(rules, {}), 30s);
    ReconnectEndpoint entry{"lab-1", server, facts["QB_RIG_SERVER_NAME"],
                            std::stoi(facts["QB_RIG_SERVER_PORT"]), false};
    AttemptOptions options;
    options.addresses[server] = {server};
    return runFor(io, attempt(parts->ctx, session, entry, {server}, 30s, std::move(options)), 120s);
  }

  // The run's teardown, then the host must be as it was before the attempt.
  void tearDownAndCompare() {
    tornDown = true;
    runFor(io, teardown(parts->ctx, false), 90s);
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

  std::string clientDir;
  fs::path work;
  std::vector<std::string> lines;
  std::shared_ptr<HelperLogger> logger;
  std::shared_ptr<LabCountingRunner> runner;
  std::shared_ptr<ProcessClientService> service;
  LinuxPaths paths;
  std::shared_ptr<ClientRpcAuth> auth;
  std::shared_ptr<NftRpcGuard> guard;
  std::shared_ptr<LinuxNetwork> network;
  std::shared_ptr<SoftEtherBackend> backend;
  EngineDeps engineDeps;
  std::unique_ptr<EngineContextParts> parts;
  std::shared_ptr<Session> session;
  HostPicture before;
  bool tornDown = false;
  boost::asio::io_context io;
};

inline bool hasLine(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace qb::helper::testing
