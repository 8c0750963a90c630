// The SoftEther session driver (prepare, adapter MAC, connect, poll, session
// facts, disconnect, restart of a hung client) against the real Debian
// SoftEther client and server of the test lab (tests/rig), with the real
// management-port guard and tunnel interface hooks. SoftEther programs write
// machine-wide kernel settings at start, so they are run only inside the
// lab's client host: the parent test finds or makes a lab and re-runs this
// binary there through nsenter; the SoftEtherSessionInLab tests do the work
// and refuse to run anywhere else.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "helper/engine/mtu/negotiated_sizes.hpp"
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/port_owner.hpp"
#include "helper/softether/account_spec.hpp"
#include "helper/softether/client_features.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/softether_backend.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/lab_support.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != l.npos; });
}

class SoftEtherSessionLab : public LabParentTest {
 protected:
  SoftEtherSessionLab()
      : LabParentTest("qb-softether-session-lab-",
                      {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR"}) {}
};

TEST_F(SoftEtherSessionLab, SessionDriverInTheLabClientHost) {
  // The inner run reads the lab's facts (the user's password among them)
  // from the run directory, so no secret stands on a command line.
  const auto inClient = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
  auto innerCall = inClient;
  innerCall.insert(innerCall.end(), {"/usr/bin/env", "QB_SOFTETHER_IN_LAB=1",
                                     "QB_SOFTETHER_LAB_NETNS=" + netNamespace(env["QB_RIG_CLIENT_PID"]),
                                     "QB_RIG_DIR=" + env["QB_RIG_DIR"], self,
                                     "--gtest_filter=SoftEtherSessionInLab.*", "--gtest_color=no"});
  auto inside = runProgram(innerCall);
  EXPECT_EQ(inside.exitCode, 0) << inside.output;
  EXPECT_NE(inside.output.find("[  PASSED  ] 3 tests."), std::string::npos) << inside.output;
  EXPECT_EQ(inside.output.find("[  SKIPPED ]"), std::string::npos) << inside.output;

  // Nothing of the driver's client is left in the lab's client host.
  auto pgrepCall = inClient;
  pgrepCall.insert(pgrepCall.end(),
                   {"/usr/bin/pgrep", "-f", "^" + env["QB_RIG_VPNCLIENT_DIR"] + "/vpnclient execsvc"});
  auto left = runProgram(pgrepCall);
  EXPECT_EQ(left.exitCode, 1) << "vpnclient processes left: " << left.output;
}

// ---- inside the lab's client host ----

// The real runner, noting every vpncmd command in the order the driver runs
// them: a CSV command by its words, a script by the first word of each line
// (a script may carry a password).
class RecordingRunner : public CommandRunner {
 public:
  RecordingRunner(std::shared_ptr<CommandRunner> inner, std::shared_ptr<std::vector<std::string>> events)
      : _inner(std::move(inner)), _events(std::move(events)) {}

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options) override {
    if (executable.ends_with("/vpncmd")) _events->push_back("vpncmd " + describe(args));
    co_return co_await _inner->run(std::move(executable), std::move(args), std::move(options));
  }

  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options) override {
    co_return co_await _inner->start(std::move(executable), std::move(args), std::move(onLine),
                                     std::move(options));
  }

 private:
  static std::string describe(const std::vector<std::string>& args) {
    std::string text;
    auto cmd = std::find(args.begin(), args.end(), "/CMD");
    if (cmd != args.end()) {
      for (auto it = cmd + 1; it != args.end(); ++it) text += (text.empty() ? "" : " ") + *it;
      return text;
    }
    for (const auto& arg : args) {
      if (!arg.starts_with("/IN:")) continue;
      std::istringstream in(readText(arg.substr(4)));
      std::string line;
      while (std::getline(in, line)) text += (text.empty() ? "" : "; ") + line.substr(0, line.find(' '));
    }
    return "script: " + text;
  }

  std::shared_ptr<CommandRunner> _inner;
  std::shared_ptr<std::vector<std::string>> _events;
};

// The Debian client's management port; the service's own build listens on 9930.
constexpr int kLabClientPort = 9931;

// A locally administered unicast address that no lab host uses.
constexpr Mac kChosenMac{0x02, 0x51, 0xb4, 0x27, 0x9c, 0x3e};

class SoftEtherSessionInLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inLabHost("QB_SOFTETHER_IN_LAB", "QB_SOFTETHER_LAB_NETNS", {"QB_RIG_DIR"})) return;
    facts = parseEnv(readText(fs::path(std::getenv("QB_RIG_DIR")) / "lab.env"));
    for (const char* key : {"QB_RIG_VPNCLIENT_DIR", "QB_RIG_SERVER_ADDR", "QB_RIG_SERVER_PORT",
                            "QB_RIG_SERVER_NAME", "QB_RIG_HUB", "QB_RIG_USER", "QB_RIG_PASSWORD"})
      ASSERT_FALSE(facts[key].empty()) << key << " missing from the lab's facts";
    clientDir = facts["QB_RIG_VPNCLIENT_DIR"];
    workDir.emplace("qb-softether-session", "/tmp");
    work = workDir->path();

    redactor = std::make_shared<Redactor>();
    logger = std::make_shared<HelperLogger>(
        redactor, [this](const std::string& l) { lines.push_back(l); }, LogLevel::debug);
    realRunner = std::make_shared<SystemCommandRunner>();
    events = std::make_shared<std::vector<std::string>>();
    runner = std::make_shared<RecordingRunner>(realRunner, events);
    service = std::make_shared<ProcessClientService>(clientDir, runner, Log(logger));
    // Nothing of an earlier run may answer for this one.
    ASSERT_TRUE(runFor(io, service->forceStop(10s), 20s));
    ensureEnglishLangConfig(clientDir);

    // The build's features as the helper detects them; the lab's client carries these two.
    const auto vpnclient = clientDir + "/vpnclient";
    const auto vpncmd = clientDir + "/vpncmd";
    ASSERT_TRUE(nativeRpcPasswordFile(vpncmd));
    ASSERT_TRUE(nativeServerName(vpnclient, vpncmd));

    paths = LinuxPaths::forDirectories((work / "run").string(), (work / "state").string());
    files = std::make_shared<PosixSecretFiles>(paths.privateDir);
    auth = std::make_shared<ClientRpcAuth>(clientDir, files, Log(logger));
    guard =
        std::make_shared<NftRpcGuard>(realRunner, paths, Log(logger), false, std::nullopt, kLabClientPort);
    Log networkLog(
        [this](LogLevel level, std::string_view line) {
          lines.push_back(std::string(testing::levelName(level)) + ": " + std::string(line));
        },
        nullptr);
    network = std::make_shared<LinuxNetwork>(realRunner, paths, networkLog, "/nonexistent", nullptr);

    SoftEtherDeps deps;
    deps.clientService = service;
    deps.secretFiles = files;
    deps.log = Log(logger);
    auto net = network;
    auto noted = events;
    deps.tunnelInterfaceExists = [net] { return net->tunnelInterfaceExists(); };
    deps.setTunnelMac = [net, noted](Mac mac) -> boost::asio::awaitable<void> {
      noted->push_back("setTunnelMac");
      co_await net->setTunnelMac(mac);
    };
    auto rpcGuard = guard;
    deps.ensureRpcGuard = [rpcGuard] { return rpcGuard->ensure(); };
    deps.checkManagementPort = [](int pid) { return checkPortOwner(kLabClientPort, pid); };
    deps.build.guardRequired = true;
    deps.build.serverName = true;
    deps.build.sniName = nativeSniName(vpnclient, vpncmd);
    deps.build.sniFallback = nativeSniFallback(vpnclient, vpncmd);
    deps.build.sizeNegotiation = nativeSizeNegotiation(vpnclient, vpncmd);
    deps.build.transportSelect = nativeTransportSelect(vpnclient, vpncmd);
    backend = std::make_unique<SoftEtherBackend>(io.get_executor(), clientDir, runner, auth, std::move(deps));
    sideQueue = std::make_unique<VpncmdQueue>(io.get_executor(), clientDir, realRunner, auth, sideHealth);
  }

  void TearDown() override {
    // A stopped client must not outlive the test stopped.
    for (int pid : stopped) ::kill(pid, SIGCONT);
    if (service) runFor(io, service->forceStop(10s), 20s);
    if (auth) runFor(io, auth->remove(), 20s);
    if (guard) runFor(io, guard->remove(), 20s);
    backend.reset();
    sideQueue.reset();
    workDir.reset();
  }

  AccountSpec labAccount() {
    AccountSpec account;
    account.host = facts["QB_RIG_SERVER_ADDR"];
    account.port = std::stoi(facts["QB_RIG_SERVER_PORT"]);
    account.hub = facts["QB_RIG_HUB"];
    account.username = facts["QB_RIG_USER"];
    account.password = facts["QB_RIG_PASSWORD"];
    account.serverName = facts["QB_RIG_SERVER_NAME"];
    return account;
  }

  // vpncmd beside the driver's queue, with the management password in force.
  CommandResult clientCommand(std::vector<std::string> words, std::optional<std::string> cwd = std::nullopt) {
    auto args = sideQueue->withPasswordFile(vpncmdCsvArgs(words));
    RunOptions options;
    options.workingDirectory = cwd.value_or(clientDir);
    options.timeout = 15s;
    return runFor(io, realRunner->run(clientDir + "/vpncmd", std::move(args), std::move(options)), 30s);
  }

  bool accountListed() {
    auto list = clientCommand({"AccountList"});
    EXPECT_EQ(list.exitCode, 0) << list.output << list.errorOutput;
    for (auto line : splitLines(list.output)) {
      auto record = parseCsvRecord(line);
      if (!record.empty() && record[0] == kAccountName) return true;
    }
    return false;
  }

  // Polls every half second until `done` holds or `limit` has passed; the last answer.
  TunnelStatus pollUntil(const std::function<bool(const TunnelStatus&)>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    TunnelStatus status;
    for (;;) {
      status = runFor(io, backend->poll(), 20s);
      if (done(status) || std::chrono::steady_clock::now() >= end) return status;
      runFor(io, rt::sleepFor(500ms), 5s);
    }
  }

  // The driver's private command and setting files are gone after every run.
  void expectNoCommandFiles() {
    std::error_code ec;
    for (fs::directory_iterator it(paths.privateDir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      EXPECT_FALSE(name.starts_with("vpncmd-") || name.starts_with("qb-account-")) << name << " left behind";
    }
  }

  void expectNoSecretInLog(const std::string& secret) {
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  std::map<std::string, std::string> facts;
  std::string clientDir;
  std::optional<TempDir> workDir;
  fs::path work;
  std::vector<std::string> lines;
  std::shared_ptr<std::vector<std::string>> events;
  std::shared_ptr<Redactor> redactor;
  std::shared_ptr<HelperLogger> logger;
  std::shared_ptr<SystemCommandRunner> realRunner;
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<ProcessClientService> service;
  LinuxPaths paths;
  std::shared_ptr<PosixSecretFiles> files;
  std::shared_ptr<ClientRpcAuth> auth;
  std::shared_ptr<NftRpcGuard> guard;
  std::shared_ptr<LinuxNetwork> network;
  std::vector<int> stopped;
  boost::asio::io_context io;
  std::unique_ptr<SoftEtherBackend> backend;
  // Only to put the management password into commands run beside the driver.
  ClientHealth sideHealth{nullptr, Log()};
  std::unique_ptr<VpncmdQueue> sideQueue;
};

TEST_F(SoftEtherSessionInLab, PrepareMacConnectSessionDisconnectAndShutdown) {
  // The client trusts a stray authority before the driver takes over; the
  // sync must leave exactly the shipped ones.
  auto stray = work / "stray-ca.pem";
  auto made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                          "-subj", "/CN=qb stray authority", "-keyout", (work / "stray-ca.key").string(),
                          "-out", stray.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  runFor(io, service->start(), 20s);
  // The client listens about a second after its start.
  CommandResult added;
  for (int i = 0; i < 40; ++i) {
    added = clientCommand({"CertAdd", "stray-ca.pem"}, work.string());
    if (added.output.find("Connected to VPN Client") != std::string::npos) break;
    runFor(io, rt::sleepFor(250ms), 5s);
  }
  ASSERT_EQ(added.exitCode, 0) << added.output;
  auto before = clientCommand({"CertList"});
  ASSERT_NE(before.output.find("qb stray authority"), std::string::npos) << before.output;
  // The client's own stop saves its configuration with the stray authority.
  RunOptions stopOptions;
  stopOptions.workingDirectory = clientDir;
  stopOptions.timeout = 30s;
  std::vector<std::string> stopArgs{"stop"};
  runFor(io, realRunner->run(clientDir + "/vpnclient", stopArgs, stopOptions), 40s);
  ASSERT_TRUE(runFor(io, service->forceStop(10s), 20s));

  events->clear();
  runFor(io, backend->prepare(), 90s);
  // The sync dropped what the client trusted before adding the shipped files.
  EXPECT_TRUE(std::any_of(events->begin(), events->end(), [](const std::string& e) {
    return e.starts_with("vpncmd script: CertDelete") && e.find("CertAdd") != std::string::npos;
  })) << ::testing::PrintToString(*events);
  ASSERT_TRUE(service->checkAlive());
  EXPECT_TRUE(auth->installed());
  EXPECT_TRUE(fs::is_directory("/sys/class/net/vpn_vpn"));
  auto guardList = runProgram({"/usr/sbin/nft", "list", "table", "inet", NftRpcGuard::kTable});
  EXPECT_EQ(guardList.exitCode, 0) << guardList.output;
  // The guard covers the port the client really listens on, which the client holds.
  EXPECT_NE(guardList.output.find("tcp dport 9931"), std::string::npos) << guardList.output;
  EXPECT_TRUE(checkPortOwner(kLabClientPort, *service->pid()).owned());

  // Exactly the files of ca/ are trusted.
  std::vector<std::string> caFiles;
  for (auto& entry : fs::directory_iterator(fs::path(clientDir) / "ca"))
    if (entry.path().extension() == ".pem") caFiles.push_back(entry.path().string());
  ASSERT_FALSE(caFiles.empty());
  auto certs = clientCommand({"CertList"});
  ASSERT_EQ(certs.exitCode, 0) << certs.output;
  EXPECT_EQ(parseCertListIds(certs.output).size(), caFiles.size()) << certs.output;
  EXPECT_EQ(certs.output.find("qb stray authority"), std::string::npos) << certs.output;
  EXPECT_NE(certs.output.find("Quillbarrow lab CA"), std::string::npos) << certs.output;
  EXPECT_TRUE(
      contains(lines, "trusting " + std::to_string(caFiles.size()) + " CA certificates for the VPN servers"));

  // The chosen MAC: the Linux side first, then the client.
  events->clear();
  EXPECT_EQ(runFor(io, backend->ensureAdapterMac(kChosenMac), 30s), AdapterMacResult::ready);
  auto linuxSide = std::find(events->begin(), events->end(), "setTunnelMac");
  auto clientSide = std::find_if(events->begin(), events->end(),
                                 [](const std::string& e) { return e.starts_with("vpncmd NicSetSetting"); });
  ASSERT_NE(linuxSide, events->end());
  ASSERT_NE(clientSide, events->end());
  EXPECT_LT(linuxSide - events->begin(), clientSide - events->begin());
  EXPECT_EQ(trimmed(readText("/sys/class/net/vpn_vpn/address")), macColons(kChosenMac));
  auto nics = clientCommand({"NicList"});
  EXPECT_EQ(nicListMac(nics.output), macHex(kChosenMac)) << nics.output;
  // Asked again: known, no command.
  events->clear();
  EXPECT_EQ(runFor(io, backend->ensureAdapterMac(kChosenMac), 30s), AdapterMacResult::ready);
  EXPECT_TRUE(events->empty());
  expectNoSecretInLog(macDashes(kChosenMac));

  // A ready client is prepared again without any command.
  events->clear();
  runFor(io, backend->prepare(), 30s);
  EXPECT_TRUE(events->empty());

  auto account = labAccount();
  runFor(io, backend->connectAccount(account, 30s), 40s);
  expectNoCommandFiles();
  EXPECT_EQ(backend->lastServer(), account.host);
  auto status = pollUntil([](const TunnelStatus& s) { return s.phase != TunnelPhase::connecting; }, 15s);
  ASSERT_EQ(status.phase, TunnelPhase::connected)
      << (status.failure ? status.failure->toString() : "no failure");
  EXPECT_TRUE(status.clientAlive);
  EXPECT_FALSE(status.hung);
  EXPECT_FALSE(status.failure.has_value());

  auto info = runFor(io, backend->sessionInfo(), 20s);
  ASSERT_TRUE(info.has_value());
  EXPECT_GE(info->tcpConnections.value_or(0), 1) << info->toString();
  EXPECT_EQ(info->maxTcpConnections, 32) << info->toString();
  EXPECT_EQ(info->transport, "tcp") << info->toString();
  EXPECT_TRUE(info->incomingDataSize.has_value()) << info->toString();
  EXPECT_TRUE(info->outgoingDataSize.has_value()) << info->toString();

  // This client build does not negotiate sizes: its answer to a re-test is a
  // failure code, which the engine reports as the re-test having failed.
  const int retest = runFor(io, backend->qbSizeProbe(), 20s);
  const ProbeAnswer answer = renegotiateAnswer(retest);
  EXPECT_EQ(answer.outcome, PathProbeResult::unsupported);
  EXPECT_EQ(answer.reason, "AccountQbSizeProbe failed (" + std::to_string(retest) + ")") << retest;

  // A deleting disconnect.
  EXPECT_TRUE(accountListed());
  runFor(io, backend->disconnectAccount(), 40s);
  expectNoCommandFiles();
  EXPECT_FALSE(accountListed());
  status = runFor(io, backend->poll(), 20s);
  EXPECT_EQ(status.phase, TunnelPhase::offline);
  EXPECT_TRUE(status.clientAlive);
  EXPECT_FALSE(status.hung);
  // The client logs its own ending of the session as cancelled by the user
  // (code 6), which is no failure of the connection.
  if (status.failure) {
    EXPECT_EQ(status.failure->code, 6) << status.failure->toString();
  }
  ASSERT_TRUE(backend->lastEndHint().has_value());
  EXPECT_NE(backend->lastEndHint()->code, 9);
  expectNoSecretInLog(account.password);

  // Shutdown stops the client and takes its management password away.
  auto passwordFile = auth->passwordFilePath();
  runFor(io, backend->shutdown(), 90s);
  EXPECT_FALSE(service->checkAlive());
  EXPECT_TRUE(service->clientPids().empty());
  EXPECT_FALSE(auth->installed());
  EXPECT_FALSE(fs::exists(passwordFile));
  auto config = readText(fs::path(clientDir) / "vpn_client.config");
  EXPECT_EQ(config.find("EncryptedPassword"), std::string::npos);
}

TEST_F(SoftEtherSessionInLab, WrongPasswordEndsAsAuthFailed) {
  runFor(io, backend->prepare(), 90s);
  auto account = labAccount();
  account.password = "not-" + account.password;
  runFor(io, backend->connectAccount(account, 30s), 40s);
  auto status = pollUntil(
      [](const TunnelStatus& s) { return s.phase == TunnelPhase::offline && s.failure.has_value(); }, 15s);
  EXPECT_EQ(status.phase, TunnelPhase::offline);
  ASSERT_TRUE(status.failure.has_value()) << "no failure read from the client log";
  EXPECT_EQ(status.failure->code, 9) << status.failure->toString();
  EXPECT_EQ(errorCodeForFailure(status.failure, false), "auth_failed");
  EXPECT_TRUE(status.clientAlive);
  EXPECT_FALSE(status.hung);
  ASSERT_TRUE(backend->lastEndHint().has_value());
  EXPECT_EQ(backend->lastEndHint()->code, 9);

  runFor(io, backend->disconnectAccount(), 40s);
  EXPECT_FALSE(accountListed());
  expectNoCommandFiles();
  expectNoSecretInLog(account.password);
}

TEST_F(SoftEtherSessionInLab, StoppedClientIsHungAtTheThirdPollTimeoutAndRestarted) {
  runFor(io, backend->prepare(), 90s);
  runFor(io, backend->connectAccount(labAccount(), 30s), 40s);
  auto status = pollUntil([](const TunnelStatus& s) { return s.phase != TunnelPhase::connecting; }, 15s);
  ASSERT_EQ(status.phase, TunnelPhase::connected)
      << (status.failure ? status.failure->toString() : "no failure");

  const auto oldPid = service->pid();
  ASSERT_TRUE(oldPid.has_value());
  stopped = service->clientPids();
  ASSERT_FALSE(stopped.empty());
  for (int pid : stopped) ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;

  // The first two time-outs keep the last phase; the third marks the client hung.
  for (int round = 1; round <= 2; ++round) {
    status = runFor(io, backend->poll(), 20s);
    EXPECT_EQ(status.phase, TunnelPhase::connected) << "time-out " << round;
    EXPECT_TRUE(status.clientAlive) << "time-out " << round;
    EXPECT_FALSE(status.hung) << "time-out " << round;
  }
  status = runFor(io, backend->poll(), 20s);
  EXPECT_EQ(status.phase, TunnelPhase::offline);
  EXPECT_FALSE(status.clientAlive);
  EXPECT_TRUE(status.hung);
  ASSERT_TRUE(backend->lastEndHint().has_value());
  EXPECT_TRUE(backend->lastEndHint()->hung);
  EXPECT_FALSE(backend->lastEndHint()->clientAlive);

  // The next preparation ends the stopped client and starts a new one.
  runFor(io, backend->prepare(), 90s);
  EXPECT_TRUE(contains(lines, "vpnclient does not answer; ending its process"));
  EXPECT_TRUE(contains(lines, "vpnclient is not answering; starting it again"));
  ASSERT_TRUE(service->pid().has_value());
  EXPECT_NE(service->pid(), oldPid);
  auto now = service->clientPids();
  for (int pid : stopped) EXPECT_EQ(std::count(now.begin(), now.end(), pid), 0) << pid << " still runs";
  stopped.clear();
  auto nics = clientCommand({"NicList"});
  EXPECT_EQ(nics.exitCode, 0) << nics.output;

  runFor(io, backend->disconnectAccount(), 40s);
  EXPECT_FALSE(accountListed());
  status = runFor(io, backend->poll(), 20s);
  EXPECT_EQ(status.phase, TunnelPhase::offline);
  EXPECT_TRUE(status.clientAlive);
}

}  // namespace
}  // namespace qb::helper
