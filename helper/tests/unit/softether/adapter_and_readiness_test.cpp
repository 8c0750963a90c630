#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "helper/softether/adapter_mac_result.hpp"
#include "helper/softether/softether_backend.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

const std::string kConnected = "Connected to VPN Client \"localhost\".\n\n";
const std::string kNicHeader = "Virtual Network Adapter Name,Status,MAC Address,Version\n";
const Mac kMac{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// One vpncmd run as the fake sees it: the command word of a CSV run, or
// "script" with the lines of the command file for a script run.
struct VpncmdRun {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> script;
  RunOptions options;
};

struct Reply {
  int exitCode = 0;
  std::string out;
  bool hang = false;  // runs until its limit or a cancel
  std::chrono::nanoseconds delay{0};
};

Reply answered(std::string out = "") { return {0, kConnected + out}; }
Reply hangs() { return {-1, "", true}; }

// The transcript of a script in which each line for which `errorFor` gives a
// number fails with that error number.
std::string transcript(const std::vector<std::string>& lines,
                       const std::function<std::optional<int>(const std::string&)>& errorFor) {
  std::string out = kConnected;
  for (const auto& line : lines) {
    out += "VPN Client>" + line + "\n" + line.substr(0, line.find(' ')) + " command - x\n";
    if (auto code = errorFor(line))
      out += "Error occurred. (Error code: " + std::to_string(*code) + ")\nSomething went wrong.\n";
    else
      out += "The command completed successfully.\n\n";
  }
  return out;
}

Reply scriptOk(const VpncmdRun& run) {
  return {0, transcript(run.script, [](const std::string&) { return std::nullopt; })};
}

class ScriptedRunner : public CommandRunner {
 public:
  std::function<Reply(const VpncmdRun&)> respond;
  std::vector<VpncmdRun> runs;

  boost::asio::awaitable<CommandResult> run(std::string, std::vector<std::string> args,
                                            RunOptions options) override {
    using namespace boost::asio::experimental::awaitable_operators;
    VpncmdRun r{"", args, {}, options};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "/CMD" && i + 1 < args.size()) r.command = args[i + 1];
      if (args[i].starts_with("/IN:")) {
        r.command = "script";
        std::ifstream in(args[i].substr(4));
        for (std::string line; std::getline(in, line);) r.script.push_back(line);
      }
    }
    runs.push_back(r);
    Reply reply = respond(r);
    CommandResult result;
    if (reply.hang || reply.delay > 0ns) {
      rt::CancelToken cancel = options.cancel.value_or(rt::CancelToken());
      rt::Timer limit(co_await boost::asio::this_coro::executor,
                      reply.hang ? options.timeout : std::min(reply.delay, options.timeout));
      auto w = co_await (limit.async_wait(boost::asio::use_awaitable) || cancel.wait());
      if (w.index() == 1 || reply.hang || reply.delay >= options.timeout) {
        result.exitCode = -1;
        result.cancelled = w.index() == 1;
        result.timedOut = w.index() == 0;
        co_return result;
      }
    }
    result.exitCode = reply.exitCode;
    result.stdout = reply.out;
    co_return result;
  }
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string, std::vector<std::string>,
                                                                LineHandler, StartOptions) override {
    throw std::logic_error("not used");
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.command);
    return out;
  }
};

class FakeClientService : public ClientService {
 public:
  explicit FakeClientService(std::vector<std::string>& events) : _events(events) {}
  bool running = false;
  bool stopsWhenAsked = true;
  bool forceStops = true;
  int starts = 0;

  boost::asio::awaitable<void> start() override {
    _events.push_back("start");
    ++starts;
    running = true;
    co_return;
  }
  boost::asio::awaitable<void> stop() override {
    _events.push_back("stop");
    if (stopsWhenAsked) running = false;
    co_return;
  }
  boost::asio::awaitable<bool> waitStopped(std::chrono::nanoseconds limit) override {
    _events.push_back("waitStopped");
    if (!stopsWhenAsked) co_await rt::sleepFor(limit);
    co_return !running;
  }
  boost::asio::awaitable<bool> forceStop(std::chrono::nanoseconds limit) override {
    _events.push_back("forceStop");
    if (forceStops) running = false;
    if (!forceStops) co_await rt::sleepFor(limit);
    co_return forceStops;
  }
  std::optional<int> pid() const override { return std::nullopt; }
  bool checkAlive() const override { return running; }

 private:
  std::vector<std::string>& _events;
};

class Backend : public SoftEtherBackend {
 public:
  using SoftEtherBackend::_accountGone;
  using SoftEtherBackend::_adapterDeadline;
  using SoftEtherBackend::_adapterMac;
  using SoftEtherBackend::_casSynced;
  using SoftEtherBackend::_generation;
  using SoftEtherBackend::_hung;
  using SoftEtherBackend::_lastAnswer;
  using SoftEtherBackend::_lastTimedOut;
  using SoftEtherBackend::_needsRestart;
  using SoftEtherBackend::_ready;
  using SoftEtherBackend::_sizeNegOk;
  using SoftEtherBackend::_timeouts;
  using SoftEtherBackend::SoftEtherBackend;
};

class AdapterAndReadiness : public ::testing::Test {
 protected:
  AdapterAndReadiness() {
    dir = std::filesystem::temp_directory_path() /
          ("qb-readiness-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "vpnclient");
    runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
    make(false);
  }
  ~AdapterAndReadiness() override { std::filesystem::remove_all(dir); }

  void make(bool withAuth) {
    auto logger = std::make_shared<HelperLogger>(
        redactor, [this](const std::string& line) { log.push_back(line); }, LogLevel::debug);
    auto secretFiles = std::make_shared<PosixSecretFiles>((dir / "private").string());
    if (withAuth) auth = std::make_shared<ClientRpcAuth>(softetherDir(), secretFiles, logger);
    backend = std::make_unique<Backend>(io.get_executor(), softetherDir(), runner, auth);
    SoftEtherBackendParts parts;
    parts.clientService = client;
    parts.secretFiles = secretFiles;
    parts.logger = logger;
    parts.privateDir = (dir / "private").string();
    parts.tunnelInterfaceExists = [this]() -> boost::asio::awaitable<bool> {
      ++interfaceChecks;
      co_return interfaceChecks > interfaceAppearsAfter;
    };
    parts.setTunnelMac = [this](Mac mac) -> boost::asio::awaitable<void> {
      events.push_back("setTunnelMac " + macColons(mac));
      if (tunnelMacFailure) throw std::runtime_error(*tunnelMacFailure);
      co_return;
    };
    parts.ensureRpcGuard = [this]() -> boost::asio::awaitable<void> {
      events.push_back("guard");
      if (guardFailure) throw std::runtime_error(*guardFailure);
      co_return;
    };
    parts.listCaFiles = [this](const std::string&) { return caFiles; };
    backend->setParts(std::move(parts));
  }

  std::string softetherDir() const { return (dir / "vpnclient").string(); }

  Reply defaultReply(const VpncmdRun& r) {
    if (r.command == "NicList") return answered(kNicHeader + "VPN,Enabled,5E-00-11-22-33-44,Version 5\n");
    if (r.command == "CertList") return answered("Item,Value\nID,1\nIssued to,old\nID,12\nIssued to,older\n");
    if (r.command == "script") return scriptOk(r);
    return answered();
  }

  std::optional<std::string> failureOf(boost::asio::awaitable<void> op,
                                       rt::LoopClock::duration limit = 300s) {
    try {
      testing::runFor(io, std::move(op), limit);
    } catch (const TunnelException& e) {
      return e.message();
    }
    return std::nullopt;
  }

  bool logged(std::string_view text) const {
    for (const auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  int count(std::string_view command) const {
    int n = 0;
    for (const auto& r : runner->runs) n += r.command == command;
    return n;
  }
  std::vector<std::string> privateFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir / "private", ec))
      names.push_back(e.path().string());
    return names;
  }

  // A client that ran one full preparation.
  void prepared() {
    ASSERT_EQ(failureOf(backend->prepare()), std::nullopt);
    ASSERT_TRUE(backend->_ready);
    runner->runs.clear();
    events.clear();
    log.clear();
  }

  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  std::filesystem::path dir;
  std::vector<std::string> events;
  std::vector<std::string> log;
  std::shared_ptr<Redactor> redactor = std::make_shared<Redactor>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeClientService> client = std::make_shared<FakeClientService>(events);
  std::shared_ptr<ClientRpcAuth> auth;
  std::unique_ptr<Backend> backend;
  std::vector<std::string> caFiles{"ca/a.pem", "ca/b.pem", "ca/c.pem"};
  int interfaceChecks = 0;
  int interfaceAppearsAfter = 0;
  std::optional<std::string> tunnelMacFailure;
  std::optional<std::string> guardFailure;
};

// ---- adapter MAC ----

TEST_F(AdapterAndReadiness, MacAlreadyCarriedOrClientStoppedRunsNoCommand) {
  backend->_adapterMac = macHex(kMac);
  EXPECT_EQ(testing::runFor(io, backend->ensureAdapterMac(kMac), 30s), AdapterMacResult::ready);
  backend->_adapterMac.reset();
  EXPECT_EQ(testing::runFor(io, backend->ensureAdapterMac(kMac), 30s), AdapterMacResult::unchanged);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(toString(AdapterMacResult::unchanged), "AdapterMacResult.unchanged");
  EXPECT_EQ(toString(AdapterMacResult::notRunning), "AdapterMacResult.notRunning");
}

TEST_F(AdapterAndReadiness, MacChangeSetsBothSidesAndIsRemembered) {
  client->running = true;
  backend->_accountGone = true;
  // Two callers at once: the second waits for the first and needs no command.
  auto first = std::make_shared<std::optional<AdapterMacResult>>();
  auto second = std::make_shared<std::optional<AdapterMacResult>>();
  boost::asio::co_spawn(io, backend->ensureAdapterMac(kMac),
                        [first](std::exception_ptr, AdapterMacResult r) { *first = r; });
  boost::asio::co_spawn(io, backend->ensureAdapterMac(kMac),
                        [second](std::exception_ptr, AdapterMacResult r) { *second = r; });
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return first->has_value() && second->has_value(); }, 30s));
  EXPECT_EQ(**first, AdapterMacResult::ready);
  EXPECT_EQ(**second, AdapterMacResult::ready);
  ASSERT_EQ(runner->commands(), std::vector<std::string>{"NicSetSetting"});
  EXPECT_EQ(runner->runs[0].args, vpncmdCsvArgs({"NicSetSetting", "VPN", "/MAC:02-1A-2B-3C-4D-5E"}));
  EXPECT_EQ(events, std::vector<std::string>{"setTunnelMac 02:1a:2b:3c:4d:5e"});
  EXPECT_EQ(backend->_adapterMac, "021a2b3c4d5e");
  EXPECT_TRUE(logged("virtual adapter MAC set"));
  // The dash form is a secret from now on.
  EXPECT_EQ(redactor->redact("mac 02-1A-2B-3C-4D-5E"), "mac ********");
}

TEST_F(AdapterAndReadiness, FailedTunnelMacLeavesTheMacUnknown) {
  client->running = true;
  backend->_accountGone = true;
  backend->_adapterMac = "5e0011223344";
  tunnelMacFailure = "RTNETLINK answers: cannot set 02:1a:2b:3c:4d:5e on vpn_vpn";
  EXPECT_EQ(testing::runFor(io, backend->ensureAdapterMac(kMac), 30s), AdapterMacResult::unchanged);
  EXPECT_EQ(count("NicSetSetting"),
            1);  // the change goes on after the Linux side failed
  EXPECT_EQ(backend->_adapterMac, std::nullopt);
  EXPECT_TRUE(
      logged("could not set the tunnel interface MAC: RTNETLINK answers: cannot set ******** on vpn_vpn"));
  EXPECT_FALSE(logged("02:1a"));
  EXPECT_FALSE(logged("virtual adapter MAC set"));
}

TEST_F(AdapterAndReadiness, ConnectionSettingThatCannotBeDeletedKeepsTheAdapterAsItIs) {
  client->running = true;
  backend->_adapterMac = "5e0011223344";
  runner->respond = [this](const VpncmdRun& r) -> Reply {
    if (r.command == "script")
      return {1, transcript(r.script, [](const std::string& line) -> std::optional<int> {
                if (line == "AccountDelete QB") return 1;
                return std::nullopt;
              })};
    return defaultReply(r);
  };
  EXPECT_EQ(testing::runFor(io, backend->ensureAdapterMac(kMac), 30s), AdapterMacResult::unchanged);
  EXPECT_EQ(count("NicSetSetting"), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(
      logged("virtual adapter MAC not changed: a connection setting is still there (internal: the VPN client "
             "keeps an old connection setting that cannot be deleted)"));
  EXPECT_EQ(backend->_adapterMac,
            "5e0011223344");  // the generation did not change: the old value stands
}

TEST_F(AdapterAndReadiness, MacWindowIsCutAndBoundsTheCommand) {
  client->running = true;
  backend->_accountGone = true;
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::chrono::nanoseconds runLimit;
  };
  for (const auto& c : std::vector<Case>{{20s, 15s}, {std::nullopt, 15s}, {3s, 3s}}) {
    runner->runs.clear();
    log.clear();
    runner->respond = [this](const VpncmdRun& r) {
      return r.command == "NicSetSetting" ? hangs() : defaultReply(r);
    };
    auto start = rt::LoopClock::now();
    EXPECT_EQ(testing::runFor(io, backend->ensureAdapterMac(kMac, c.timeout), 60s),
              AdapterMacResult::unchanged);
    ASSERT_EQ(runner->runs.size(), 1u);
    EXPECT_EQ(runner->runs[0].options.timeout, c.runLimit);
    EXPECT_EQ(rt::LoopClock::now() - start, c.runLimit);
    EXPECT_TRUE(logged(
        "could not set the virtual adapter MAC (no result); the session uses the address the adapter has"));
    EXPECT_EQ(backend->_adapterMac, std::nullopt);
  }
  runner->respond = [this](const VpncmdRun& r) {
    return r.command == "NicSetSetting" ? Reply{1, kConnected + "Error occurred. (Error code: 30)\n"}
                                        : defaultReply(r);
  };
  EXPECT_EQ(testing::runFor(io, backend->ensureAdapterMac(kMac), 60s), AdapterMacResult::unchanged);
  EXPECT_TRUE(logged("could not set the virtual adapter MAC (vpncmd error 30); the session uses"));
}

TEST_F(AdapterAndReadiness, InterruptDuringTheMacCommandAnswersUnchanged) {
  client->running = true;
  backend->_accountGone = true;
  runner->respond = [this](const VpncmdRun& r) {
    return r.command == "NicSetSetting" ? hangs() : defaultReply(r);
  };
  auto result = std::make_shared<std::optional<AdapterMacResult>>();
  boost::asio::co_spawn(io, backend->ensureAdapterMac(kMac),
                        [result](std::exception_ptr, AdapterMacResult r) { *result = r; });
  testing::settle(io);
  ASSERT_EQ(runner->runs.size(), 1u);
  backend->interrupt();
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return result->has_value(); }, 30s));
  EXPECT_EQ(**result, AdapterMacResult::unchanged);
  EXPECT_EQ(backend->_adapterMac, std::nullopt);
}

// ---- trusted CAs ----

TEST_F(AdapterAndReadiness, CaSyncReplacesWhatTheClientTrustsWithTheShippedFiles) {
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  ASSERT_EQ(count("CertList"), 1);
  ASSERT_EQ(count("script"), 1);
  const auto& sync = runner->runs[2];
  EXPECT_EQ(sync.script, (std::vector<std::string>{"CertDelete 1", "CertDelete 12", "CertAdd \"ca/a.pem\"",
                                                   "CertAdd \"ca/b.pem\"", "CertAdd \"ca/c.pem\""}));
  auto scriptArg = sync.args.back();
  EXPECT_TRUE(scriptArg.starts_with("/IN:" + (dir / "private").string() + "/vpncmd-ca-")) << scriptArg;
  EXPECT_TRUE(scriptArg.ends_with(".txt"));
  EXPECT_TRUE(privateFiles().empty());  // the command file is gone after the run
  EXPECT_TRUE(logged("trusting 3 CA certificates for the VPN servers"));
  EXPECT_TRUE(backend->_casSynced);

  // Synced once per client start: the next full preparation does not sync again.
  backend->_ready = false;
  runner->runs.clear();
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"NicList"});
}

TEST_F(AdapterAndReadiness, CaSyncWithSomeFilesRefusedWarnsPerFile) {
  runner->respond = [this](const VpncmdRun& r) -> Reply {
    if (r.command == "script")
      return {0, transcript(r.script, [](const std::string& line) -> std::optional<int> {
                if (line == "CertAdd \"ca/b.pem\"") return 2;
                return std::nullopt;
              })};
    return defaultReply(r);
  };
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_TRUE(logged("CA certificate not installed: CertAdd \"ca/b.pem\": Error occurred. (Error code: 2)"));
  EXPECT_TRUE(logged("trusting 2 CA certificates for the VPN servers"));
}

TEST_F(AdapterAndReadiness, CaSyncFailuresFailTheReadinessStep) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::function<Reply(const VpncmdRun&)> certList;
    std::function<Reply(const VpncmdRun&)> script;
    std::string message;
  };
  auto allAddsFail = [](const VpncmdRun& r) -> Reply {
    return {0, transcript(r.script, [](const std::string& line) -> std::optional<int> {
              if (line.starts_with("CertAdd")) return 9;
              return std::nullopt;
            })};
  };
  std::vector<Case> cases{
      {"no files", {}, nullptr, nullptr, "no trusted CA certificates installed (ca/*.pem next to vpnclient)"},
      {"CertList fails", caFiles,
       [](const VpncmdRun&) {
         return Reply{1,
                      kConnected + "CertList command - x\nError occurred. (Error code: 1)\nan error here\n"};
       },
       nullptr, "CertList failed: Error occurred. (Error code: 1) an error here"},
      {"every add refused", caFiles, nullptr, allAddsFail,
       "could not install the trusted CA certificates (CertAdd \"ca/a.pem\": Error occurred. (Error code: "
       "9); CertAdd \"ca/b.pem\": Error occurred. (Error code: 9))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caFiles = c.files;
    client->running = false;
    runner->runs.clear();
    runner->respond = [this, &c](const VpncmdRun& r) {
      if (r.command == "CertList" && c.certList) return c.certList(r);
      if (r.command == "script" && c.script) return c.script(r);
      return defaultReply(r);
    };
    EXPECT_EQ(failureOf(backend->prepare()), c.message);
    EXPECT_FALSE(backend->_ready);
    EXPECT_FALSE(backend->_casSynced);
    EXPECT_EQ(count("NicCreate"), 0);
    EXPECT_TRUE(privateFiles().empty());
  }
  // A failed sync is tried again by the next preparation.
  caFiles = {"ca/a.pem"};
  runner->runs.clear();
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_EQ(count("CertList"), 1);
  EXPECT_TRUE(logged("trusting 1 CA certificates for the VPN servers"));
}

TEST(TrustedCaFiles, ListsThePemFilesOfTheCaFolderByName) {
  auto dir = std::filesystem::temp_directory_path() / ("qb-ca-list-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  boost::asio::io_context io;
  SoftEtherBackend backend(io.get_executor(), dir.string(), nullptr);
  EXPECT_TRUE(backend._listCaFiles(dir.string()).empty());  // no folder
  std::filesystem::create_directories(dir / "ca" / "nested.pem");
  for (auto name : {"z.pem", "a b.pem", "notes.txt", "m.pem.bak"}) std::ofstream(dir / "ca" / name) << "x";
  std::ofstream(dir / "top.pem") << "x";
  EXPECT_EQ(backend._listCaFiles(dir.string()), (std::vector<std::string>{"ca/a b.pem", "ca/z.pem"}));
  std::filesystem::remove_all(dir);
}

// ---- readiness ----

TEST_F(AdapterAndReadiness, FirstPreparationStartsTheClientAndWaitsForItsAdapter) {
  int nicLists = 0;
  runner->respond = [&](const VpncmdRun& r) -> Reply {
    // The client answers only after it has started up.
    if (r.command == "NicList" && ++nicLists == 1) return {1, "Error occurred. (Error code: 1)\n"};
    return defaultReply(r);
  };
  interfaceAppearsAfter = 2;
  auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_EQ(events, (std::vector<std::string>{"guard", "start"}));
  EXPECT_TRUE(logged("starting the Quillbarrow VPN client"));
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{"NicList", "NicList", "CertList", "script"}));
  EXPECT_EQ(interfaceChecks, 3);
  EXPECT_EQ(rt::LoopClock::now() - start,
            3 * 300ms);  // one pause after the failed NicList, two for the adapter
  EXPECT_TRUE(backend->_ready);
  EXPECT_FALSE(backend->_needsRestart);
  EXPECT_EQ(backend->_adapterMac, "5e0011223344");

  // Ready and answered lately: nothing runs.
  runner->runs.clear();
  events.clear();
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(AdapterAndReadiness, ConcurrentPreparesShareOneRun) {
  runner->respond = [this](const VpncmdRun& r) {
    auto reply = defaultReply(r);
    reply.delay = 1s;
    return reply;
  };
  // Starts a prepare whose outcome ("ok" or the failure) lands in `slot`.
  auto startPrepare = [&](std::shared_ptr<std::optional<std::string>> slot) {
    boost::asio::co_spawn(io, backend->prepare(), [slot](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        *slot = "ok";
      } catch (const TunnelException& t) {
        *slot = t.message();
      }
    });
  };
  std::vector<std::shared_ptr<std::optional<std::string>>> outcomes;
  for (int i = 0; i < 2; ++i) {
    outcomes.push_back(std::make_shared<std::optional<std::string>>());
    startPrepare(outcomes.back());
  }
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return outcomes[0]->has_value() && outcomes[1]->has_value(); }, 60s));
  EXPECT_EQ(**outcomes[0], "ok");
  EXPECT_EQ(**outcomes[1], "ok");
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(count("NicList"), 1);

  // Both callers also see a failure of the shared run.
  backend->_ready = false;
  caFiles.clear();
  backend->_casSynced = false;
  for (auto& slot : outcomes) {
    slot->reset();
    startPrepare(slot);
  }
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return outcomes[0]->has_value() && outcomes[1]->has_value(); }, 60s));
  EXPECT_EQ(**outcomes[0], "no trusted CA certificates installed (ca/*.pem next to vpnclient)");
  EXPECT_EQ(**outcomes[1], **outcomes[0]);
  EXPECT_EQ(count("NicList"), 2);
}

TEST_F(AdapterAndReadiness, QuickCheckOfAReadyClient) {
  prepared();
  // An answer older than 30 s: only the process is looked at.
  testing::advance(io, 31s);
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_TRUE(runner->runs.empty());
  // The process has gone: a full preparation starts it again.
  client->running = false;
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_TRUE(logged("starting the Quillbarrow VPN client"));
  EXPECT_EQ(client->starts, 2);
  EXPECT_EQ(count("CertList"), 1);  // a new start syncs the CAs again
  EXPECT_TRUE(backend->_ready);
}

TEST_F(AdapterAndReadiness, ClientAnswersCountsEarlierTimeouts) {
  struct Case {
    int timeoutsBefore;
    bool answers;
    bool restart;
  };
  for (const auto& c :
       std::vector<Case>{{0, true, false}, {1, true, false}, {2, false, true}, {3, false, true}}) {
    SCOPED_TRACE(c.timeoutsBefore);
    client->running = true;
    backend->_timeouts = c.timeoutsBefore;
    backend->_needsRestart = false;
    backend->_hung = false;
    runner->runs.clear();
    runner->respond = [](const VpncmdRun&) { return hangs(); };
    EXPECT_EQ(testing::runFor(io, backend->_clientAnswers(), 30s), c.answers);
    EXPECT_EQ(runner->commands(), std::vector<std::string>{"NicList"});
    EXPECT_EQ(runner->runs[0].options.timeout, kVpncmdStatusTimeout);
    EXPECT_EQ(backend->_needsRestart, c.restart);
    EXPECT_EQ(backend->_hung, c.restart);
  }
  // A client that has gone is not asked.
  client->running = false;
  runner->runs.clear();
  EXPECT_FALSE(testing::runFor(io, backend->_clientAnswers(), 30s));
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(backend->_needsRestart);
  EXPECT_FALSE(backend->_hung);
}

TEST_F(AdapterAndReadiness, ReadyClientWhoseLastRunTimedOutIsProbed) {
  prepared();
  backend->_lastTimedOut = true;
  backend->_timeouts = 1;
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);  // busy, not hung
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"NicList"});
  EXPECT_TRUE(backend->_ready);
}

TEST_F(AdapterAndReadiness, ClientThatNeverAnswersFailsAfterTwentySeconds) {
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(backend->prepare()), "vpnclient did not become ready");
  auto spent = rt::LoopClock::now() - start;
  EXPECT_GE(spent, 20s);
  EXPECT_LT(spent, 27s);
  EXPECT_EQ(count("NicList"), 4);  // 6 s each with 300 ms between
  EXPECT_TRUE(backend->_needsRestart);
  EXPECT_TRUE(backend->_hung);
  EXPECT_FALSE(backend->_ready);

  // Without a password the hung client is ended by force before the next start.
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  events.clear();
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_EQ(events, (std::vector<std::string>{"forceStop", "guard", "start"}));
  EXPECT_TRUE(logged("vpnclient does not answer; ending its process"));
  EXPECT_FALSE(backend->_hung);
}

TEST_F(AdapterAndReadiness, MissingAdapterIsCreatedAndWaitedFor) {
  runner->respond = [this](const VpncmdRun& r) -> Reply {
    if (r.command == "NicList") return answered(kNicHeader);
    if (r.command == "NicCreate")
      return {1,
              kConnected + "NicCreate command - x\nError occurred. (Error code: 31)\nThe error text\nok\n"};
    return defaultReply(r);
  };
  backend->_adapterMac = "5e0011223344";
  EXPECT_EQ(failureOf(backend->prepare()),
            "NicCreate failed: Error occurred. (Error code: 31) The error text");
  EXPECT_EQ(runner->runs.back().args, vpncmdCsvArgs({"NicCreate", "VPN"}));
  EXPECT_EQ(backend->_adapterMac, std::nullopt);

  // Created, but "vpn_vpn" never shows: the 30 s adapter deadline counts from
  // the first preparation after the start; a later one still waits 5 s.
  runner->respond = [this](const VpncmdRun& r) {
    if (r.command == "NicList") return answered(kNicHeader);
    return defaultReply(r);
  };
  interfaceAppearsAfter = 1000000;
  EXPECT_EQ(backend->_adapterDeadline, std::nullopt);
  auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(backend->prepare()), "virtual adapter did not appear");
  EXPECT_EQ(rt::LoopClock::now() - start, 30s);
  auto deadline = backend->_adapterDeadline;
  EXPECT_EQ(deadline, start + 30s);
  start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(backend->prepare()), "virtual adapter did not appear");
  EXPECT_EQ(rt::LoopClock::now() - start, 5s);
  EXPECT_EQ(backend->_adapterDeadline, deadline);
  EXPECT_EQ(client->starts, 1);
}

TEST_F(AdapterAndReadiness, InterruptStopsThePreparation) {
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  auto outcome = std::make_shared<std::optional<std::string>>();
  boost::asio::co_spawn(io, backend->prepare(), [outcome](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
      *outcome = "ok";
    } catch (const TunnelException& t) {
      *outcome = t.message();
    }
  });
  testing::advance(io, 2s);
  backend->interrupt();
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return outcome->has_value(); }, 30s));
  EXPECT_EQ(**outcome, "interrupted");
  EXPECT_FALSE(backend->_ready);
  EXPECT_EQ(count("NicList"), 1);
}

TEST_F(AdapterAndReadiness, InterruptDuringTheCaSyncScriptStopsThePreparation) {
  // The cancelled script has no steps: the preparation must end "interrupted",
  // not as a sync that added nothing.
  runner->respond = [this](const VpncmdRun& r) { return r.command == "script" ? hangs() : defaultReply(r); };
  auto outcome = std::make_shared<std::optional<std::string>>();
  boost::asio::co_spawn(io, backend->prepare(), [outcome](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
      *outcome = "ok";
    } catch (const TunnelException& t) {
      *outcome = t.message();
    }
  });
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return count("script") == 1; }, 30s));
  testing::advance(io, 2s);
  backend->interrupt();
  ASSERT_TRUE(testing::driveUntil(
      io, [&] { return outcome->has_value(); }, 30s));
  EXPECT_EQ(**outcome, "interrupted");
  EXPECT_FALSE(backend->_ready);
  EXPECT_FALSE(backend->_casSynced);
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{"NicList", "CertList", "script"}));
  EXPECT_TRUE(privateFiles().empty());
  EXPECT_FALSE(logged("could not install the trusted CA certificates"));
}

TEST_F(AdapterAndReadiness, RestartWithPasswordStopsInstallsGuardsAndStarts) {
  make(true);
  client->running = true;
  backend->_needsRestart = true;
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "waitStopped", "guard", "start"}));
  EXPECT_TRUE(auth->installed());
  EXPECT_TRUE(std::filesystem::exists(auth->passwordFilePath()));
  // Every vpncmd run of this start carries the password file.
  EXPECT_EQ(runner->runs[0].args[2], "/PASSWORDFILE:" + auth->passwordFilePath());
}

TEST_F(AdapterAndReadiness, ClientNotStartedWhenItCannotBeStoppedOrGuarded) {
  make(true);
  client->running = true;
  client->stopsWhenAsked = false;
  client->forceStops = false;
  backend->_needsRestart = true;
  EXPECT_EQ(failureOf(backend->prepare()), "vpnclient did not stop in time");
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "waitStopped", "forceStop"}));
  EXPECT_TRUE(logged("vpnclient did not stop when asked; ending its process"));
  EXPECT_FALSE(auth->installed());

  client->running = false;
  client->forceStops = true;
  guardFailure = "nft: table busy";
  events.clear();
  EXPECT_EQ(failureOf(backend->prepare()), "the management port guard is not active: nft: table busy");
  EXPECT_EQ(client->starts, 0);
  EXPECT_TRUE(runner->runs.empty());
}

// ---- lifecycle ----

TEST_F(AdapterAndReadiness, ShutdownDisconnectsStopsAndRemovesThePassword) {
  make(true);
  prepared();
  testing::runFor(io, backend->shutdown(), 120s);
  EXPECT_FALSE(backend->_ready);
  ASSERT_EQ(count("script"), 1);
  EXPECT_EQ(runner->runs[0].script, (std::vector<std::string>{"AccountDisconnect QB", "AccountDelete QB"}));
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "waitStopped"}));
  EXPECT_FALSE(auth->installed());
  EXPECT_FALSE(std::filesystem::exists(auth->passwordFilePath()));

  // A client that will not stop keeps its password.
  EXPECT_EQ(failureOf(backend->prepare()), std::nullopt);
  client->stopsWhenAsked = false;
  client->forceStops = false;
  runner->respond = [](const VpncmdRun&) { return Reply{1, "no answer"}; };
  testing::runFor(io, backend->shutdown(), 120s);
  EXPECT_TRUE(logged("disconnect during shutdown failed: the account could not be disconnected"));
  EXPECT_TRUE(logged("vpnclient did not stop in time; its RPC password stays"));
  EXPECT_TRUE(std::filesystem::exists(auth->passwordFilePath()));
}

TEST_F(AdapterAndReadiness, ShutdownWithoutPasswordOnlyStopsTheService) {
  prepared();
  testing::runFor(io, backend->shutdown(), 120s);
  EXPECT_EQ(events, std::vector<std::string>{"stop"});
  EXPECT_FALSE(client->running);
}

TEST_F(AdapterAndReadiness, LeftoverSession) {
  // Before the helper started a client there is nothing to end.
  testing::runFor(io, backend->endLeftoverSession(), 30s);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(events.empty());

  client->running = true;
  testing::runFor(io, backend->endLeftoverSession(), 30s);
  EXPECT_TRUE(logged("a vpnclient is still running: ending its session"));
  ASSERT_EQ(runner->commands(), std::vector<std::string>{"script"});
  EXPECT_EQ(runner->runs[0].script, (std::vector<std::string>{"AccountDisconnect QB", "AccountDelete QB"}));
  EXPECT_EQ(runner->runs[0].options.timeout, 12s);
  EXPECT_TRUE(backend->_accountGone);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(privateFiles().empty());

  // No answer in 12 s: the client is taken as hung and ended.
  backend->_accountGone = false;
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  testing::runFor(io, backend->endLeftoverSession(), 30s);
  EXPECT_FALSE(backend->_accountGone);
  EXPECT_TRUE(backend->_needsRestart);
  EXPECT_EQ(events, std::vector<std::string>{"forceStop"});
  EXPECT_FALSE(backend->_hung);  // the forced stop worked
  EXPECT_TRUE(privateFiles().empty());
}

TEST_F(AdapterAndReadiness, LeftoverPasswordIsAdopted) {
  make(true);
  std::filesystem::create_directories(dir / "private");
  std::ofstream(auth->passwordFilePath()) << "old\n";
  client->running = true;
  testing::runFor(io, backend->endLeftoverSession(), 30s);
  EXPECT_TRUE(auth->installed());
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0].args[2], "/PASSWORDFILE:" + auth->passwordFilePath());
}

// ---- features ----

TEST_F(AdapterAndReadiness, FeatureGetters) {
  int rechecks = 0;
  bool markerThere = false;
  std::vector<bool> cloud{false, true, true, false, false};
  std::size_t cloudReads = 0;
  SoftEtherBackendParts parts = backend->parts();
  parts.transportSelect = true;
  parts.sniFallback = true;
  parts.sizeNegotiation = true;
  parts.recheckServerName = [&] {
    ++rechecks;
    return markerThere;
  };
  parts.noSoftEtherCloud = [&] { return bool(cloud.at(cloudReads++)); };
  backend->setParts(parts);

  EXPECT_TRUE(backend->transportSelect());
  EXPECT_FALSE(backend->sniName());
  EXPECT_TRUE(backend->sniFallback());
  EXPECT_TRUE(backend->_sizeNegOk);
  backend->_sizeNegOk = false;  // the client refused the size command once
  EXPECT_FALSE(backend->_sizeNegOk);

  EXPECT_FALSE(backend->supportsServerName());
  EXPECT_FALSE(backend->supportsServerName());
  markerThere = true;
  EXPECT_TRUE(backend->supportsServerName());
  markerThere = false;
  EXPECT_TRUE(backend->supportsServerName());
  EXPECT_EQ(rechecks, 3);
  EXPECT_TRUE(logged("vpnclient/vpncmd carry QUILLBARROW_SERVER_NAME_V1 now"));

  log.clear();
  std::vector<bool> answers;
  for (std::size_t i = 0; i < cloud.size(); ++i) answers.push_back(backend->supportsNoSoftEtherCloud());
  EXPECT_EQ(answers, cloud);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(
      log[0].find(
          "vpnclient is built without SoftEther cloud services: plan stages may ask for UDP acceleration"),
      std::string::npos);
  EXPECT_NE(log[1].find(
                "vpnclient may reach SoftEther cloud services: plan stages do not ask for UDP acceleration"),
            std::string::npos);

  EXPECT_TRUE(backend->managementPortProtected());
  parts.guardRequired = false;
  backend->setParts(parts);
  EXPECT_FALSE(backend->managementPortProtected());
  make(true);
  parts = backend->parts();
  parts.guardRequired = false;
  backend->setParts(parts);
  EXPECT_TRUE(backend->managementPortProtected());
}

}  // namespace
}  // namespace qb::helper
