/*
 * Unit tests for the code that brings a VPN client to a usable state: setting its adapter MAC,
 * installing trusted CA certificates, and starting, probing, restarting and stopping it. The
 * fixture wires the real driver parts to a fake command runner, a fake client service and host
 * hooks that read fixture fields. A test changes those fields, runs a coroutine on the io_context
 * and compares the recorded runs, events and log lines. Service calls and host hooks append to one
 * shared `events` list, so their relative order can be checked. The driver keeps state between
 * preparations, so the steps inside a test build on each other.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "helper/softether/account_ops.hpp"
#include "helper/softether/adapter_and_cas.hpp"
#include "helper/softether/adapter_mac_result.hpp"
#include "helper/softether/client_readiness.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "helper/testing/fake_command_runner.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using testing::FakeCommandRunner;
using testing::FakeReply;
using testing::FakeRun;

// Opens each reply built by answered() or transcript(). A reply without it, as in the
// first-preparation test, plays a client that could not be reached yet.
const std::string kConnected = "Connected to VPN Client \"localhost\".\n\n";
// Sent alone, the header is an adapter list with no adapter in it, which makes a preparation run
// NicCreate.
const std::string kNicHeader = "Virtual Network Adapter Name,Status,MAC Address,Version\n";
// The tests meet this address in three spellings: 021a2b3c4d5e as the remembered value,
// 02:1a:2b:3c:4d:5e for the Linux side and 02-1A-2B-3C-4D-5E in the vpncmd argument.
const Mac kMac{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// One vpncmd run as the fake sees it: the command word of a CSV run, or
// "script" with the lines of the command file for a script run.
struct VpncmdRun {
  // Stays empty if the arguments hold neither "/CMD" with a word after it nor an "/IN:" file.
  std::string command;
  std::vector<std::string> args;
  // Copied while the run is being answered, because the command file is gone once the run has
  // ended.
  std::vector<std::string> script;
  RunOptions options;
};

// What a test wants vpncmd to do; ReadinessVpncmd::reply() turns it into the shared fake's
// FakeReply. If `hang` is set, the other fields are not read.
struct Reply {
  int exitCode = 0;
  std::string out;
  bool hang = false;  // runs until its limit or a cancel
  // Time that passes before the run exits. It keeps a run open long enough for a second caller to
  // arrive.
  std::chrono::nanoseconds delay{0};
};

Reply answered(std::string out = "") { return {0, kConnected + out}; }
// The exit code and the empty text are fillers: reply() returns a held run before it looks at
// them.
Reply hangs() { return {-1, "", true}; }

// The transcript of a script in which each line for which `errorFor` gives a
// number fails with that error number.
std::string transcript(const std::vector<std::string>& lines,
                       const std::function<std::optional<int>(const std::string&)>& errorFor) {
  std::string out = kConnected;
  for (const auto& line : lines) {
    // Imitates the prompt echo and the heading of a step. "AccountDelete QB" gives "VPN
    // Client>AccountDelete QB" and then "AccountDelete command - x"; a line without a space is
    // used whole, since substr() then gets npos as its length.
    out += "VPN Client>" + line + "\n" + line.substr(0, line.find(' ')) + " command - x\n";
    // A failed step does not end the transcript: the later lines still get their own result, so
    // one refused certificate can stand among installed ones.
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

// vpncmd as the shared fake runner plays it: `respond` answers each run as
// the test sees it; `runs` are those views in order.
class ReadinessVpncmd {
 public:
  std::shared_ptr<FakeCommandRunner> fake = std::make_shared<FakeCommandRunner>();
  // Looked up at each run, so a test may replace it between two steps. It must not be empty when a
  // run comes in, as calling an empty std::function throws; the fixture fills it in its
  // constructor.
  std::function<Reply(const VpncmdRun&)> respond;
  // Grows until a test clears it. Indexes such as runs[2] and the results of count() therefore
  // refer to the time since the last clear.
  std::vector<VpncmdRun> runs;

  ReadinessVpncmd() {
    // The handler keeps a plain `this`, so this object must stay at its address and outlive the
    // last run made through `fake`. The fixture holds it in a shared_ptr declared before the
    // driver, which is destroyed first.
    fake->otherwise([this](const FakeRun& run) { return reply(run); });
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.command);
    return out;
  }

 private:
  FakeReply reply(const FakeRun& run) {
    // The run options are kept as well, so that tests can check the time limit the driver asked
    // for.
    VpncmdRun r{"", run.args, {}, run.options};
    for (std::size_t i = 0; i < run.args.size(); ++i) {
      // The word after "/CMD" names the run: "/CMD NicList" gives "NicList". The bound on i + 1
      // covers a "/CMD" that is the last argument.
      if (run.args[i] == "/CMD" && i + 1 < run.args.size()) r.command = run.args[i + 1];
      if (run.args[i].starts_with("/IN:")) {
        r.command = "script";
        // substr(4) drops the four characters of "/IN:" and leaves the path. The file has to be
        // read here, since the driver removes it after the run.
        std::ifstream in(run.args[i].substr(4));
        for (std::string line; std::getline(in, line);) r.script.push_back(line);
      }
    }
    // Recorded before the answer is chosen, so a run that hangs is counted too. The interrupt
    // tests rely on this to know that a command is under way.
    runs.push_back(r);
    const Reply answer = respond(r);
    // A held run ends only by its time limit or by a cancel, which is how the tests play a client
    // that gives no answer.
    if (answer.hang) return FakeReply::hold();
    FakeReply out = FakeReply::exited(answer.exitCode, answer.out);
    out.delay = answer.delay;
    return out;
  }
};

// A client service without a process: `running` is the whole state, and the flags decide whether a
// request to stop works. Each call that acts or waits is written to the event list before it takes
// effect, so attempts that fail show up too.
class FakeClientService : public ClientService {
 public:
  explicit FakeClientService(std::vector<std::string>& events) : _events(events) {}
  // Tests also write this directly, to play a client that died by itself (false) or one left over
  // from earlier (true).
  bool running = false;
  // If false, stop() changes nothing and waitStopped() uses up its whole limit.
  bool stopsWhenAsked = true;
  // If false, forceStop() uses up its whole limit and answers false, while the client goes on
  // running.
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
  // Answers from `running` and not from the flag, so a client that was already down counts as
  // stopped even with stopsWhenAsked off, after the limit has passed.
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
  // There is no real process to name, so whether the client lives is told by checkAlive() alone.
  std::optional<int> pid() const override { return std::nullopt; }
  bool checkAlive() const override { return running; }

 private:
  // A reference to the fixture's list, which therefore has to be declared before the service and
  // outlive it.
  std::vector<std::string>& _events;
};

// The driver's parts, as the backend puts them together.
struct ReadinessDriver {
  // `log` and `auth` are passed on by copy because several parts take them; `runner`,
  // `secretFiles` and the hooks have one taker each and are moved.
  ReadinessDriver(boost::asio::io_context& io, const std::string& softetherDir,
                  std::shared_ptr<CommandRunner> runner, std::shared_ptr<ClientRpcAuth> auth,
                  std::shared_ptr<ClientService> client, std::shared_ptr<SecretFiles> secretFiles, Log log,
                  AdapterAndCas::SetTunnelMac setTunnelMac, AdapterAndCas::ListCaFiles listCaFiles,
                  ClientReadiness::HostOps hostOps)
      : health(client, log),
        queue(io.get_executor(), softetherDir, std::move(runner), auth, health),
        files(std::move(secretFiles), queue),
        build(ClientBuildFacts{}, auth != nullptr, log),
        accounts(queue, health, build, files, std::make_shared<ClientLogTail>(softetherDir + "/client_log"),
                 log),
        adapter(queue, health, accounts, files, std::move(setTunnelMac), std::move(listCaFiles), log),
        readiness(queue, health, accounts, adapter, files, client, auth, std::move(hostOps), log) {}

  // C++ builds members in the order of these declarations, whatever the order of the initializer
  // list. Each part is handed the ones above it, so a part must stay below those it is given:
  // `queue` needs `health`, and `readiness` needs nearly all of them.
  ClientHealth health;
  VpncmdQueue queue;
  CommandFiles files;
  ClientBuild build;
  AccountOps accounts;
  AdapterAndCas adapter;
  ClientReadiness readiness;
};

// googletest makes a new fixture for each test, so the fields start from their defaults: client
// stopped, adapter present, guard working, three CA files.
class AdapterAndReadiness : public ::testing::Test {
 protected:
  AdapterAndReadiness() {
    std::filesystem::create_directories(dir / "vpnclient");
    // Tests that replace `respond` usually fall back to defaultReply() and change only the command
    // they are about.
    runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
    make(false);
  }

  // Builds a new driver, with no memory of earlier timeouts, CA syncs or MACs. The fake runner,
  // the client service and the lists of runs, events and log lines stay as they are, so a test
  // that calls this midway has to clear or set those itself.
  void make(bool withAuth, bool withGuard = true, bool withPortCheck = true) {
    // The logger is given the same redactor the tests hold, and `log` receives the finished lines.
    // That is why a MAC written to the log can be looked for as ********.
    auto logger = std::make_shared<HelperLogger>(
        redactor, [this](const std::string& line) { log.push_back(line); }, LogLevel::debug);
    auto secretFiles = std::make_shared<PosixSecretFiles>((dir / "private").string());
    if (withAuth) auth = std::make_shared<ClientRpcAuth>(softetherDir(), secretFiles, Log(logger));
    ClientReadiness::HostOps hostOps;
    // The interface shows up once the number of checks passes interfaceAppearsAfter. With 2,
    // checks one and two answer false and the third true; with 0 the first already answers true.
    hostOps.tunnelInterfaceExists = [this]() -> boost::asio::awaitable<bool> {
      ++interfaceChecks;
      co_return interfaceChecks > interfaceAppearsAfter;
    };
    // Without withGuard or withPortCheck the hook stays an empty std::function, which the
    // fail-closed test needs.
    if (withGuard) {
      hostOps.ensureRpcGuard = [this]() -> boost::asio::awaitable<void> {
        // Noted before the failure is thrown, so a guard that could not be set still appears in
        // `events`.
        events.push_back("guard");
        if (guardFailure) throw std::runtime_error(*guardFailure);
        co_return;
      };
    }
    if (withPortCheck) {
      // The pid is stored first and the list size is then passed on as the number of the check, so
      // portHolder sees 1 at the first check.
      hostOps.checkManagementPort = [this](int pid) {
        portCheckPids.push_back(pid);
        if (portHolder) return portHolder(static_cast<int>(portCheckPids.size()));
        // A client that is not running holds nothing.
        return client->running ? PortCheck{PortHolder::owner, ""} : PortCheck{PortHolder::nobody, ""};
      };
    }
    auto setTunnelMac = [this](Mac mac) -> boost::asio::awaitable<void> {
      events.push_back("setTunnelMac " + macColons(mac));
      if (tunnelMacFailure) throw std::runtime_error(*tunnelMacFailure);
      co_return;
    };
    // Ends the old driver before the new one is built. A plain assignment would build the new one
    // first, and for a moment two drivers would share the io_context, the runner and the private
    // folder.
    d.reset();
    // The CA listing hook ignores the folder it is given and reads `caFiles` at the time of the
    // call, so a changed list counts from the next sync without a new driver.
    d = std::make_unique<ReadinessDriver>(
        io, softetherDir(), runner->fake, auth, client, secretFiles, Log(logger), setTunnelMac,
        [this](const std::string&) { return caFiles; }, std::move(hostOps));
  }

  std::string softetherDir() const { return (dir / "vpnclient").string(); }

  // Plays a healthy client. It has the adapter "VPN" with the MAC 5E-00-11-22-33-44 and two old
  // certificates with the IDs 1 and 12, which a CA sync has to delete.
  Reply defaultReply(const VpncmdRun& r) {
    if (r.command == "NicList") return answered(kNicHeader + "VPN,Enabled,5E-00-11-22-33-44,Version 5\n");
    if (r.command == "CertList") return answered("Item,Value\nID,1\nIssued to,old\nID,12\nIssued to,older\n");
    if (r.command == "script") return scriptOk(r);
    return answered();
  }

  // Gives the message of a TunnelException, or nullopt if the operation succeeded. An exception of
  // another type is not caught and fails the test. The limit is counted on the loop clock, so its
  // 300 s cost no real waiting.
  std::optional<std::string> failureOf(boost::asio::awaitable<void> op,
                                       rt::LoopClock::duration limit = 300s) {
    try {
      qb::testing::runFor(io, std::move(op), limit);
    } catch (const TunnelException& e) {
      return e.message();
    }
    return std::nullopt;
  }

  // Finds the text anywhere within a single line written since `log` was last cleared; a text
  // spread over two lines is not found.
  bool logged(std::string_view text) const {
    for (const auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts by command word, so each command file counts as "script", whatever its lines do.
  int count(std::string_view command) const {
    int n = 0;
    for (const auto& r : runner->runs) n += r.command == command;
    return n;
  }
  std::vector<std::string> privateFiles() const {
    std::vector<std::string> names;
    // With the error_code overload a folder that does not exist yet gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir / "private", ec))
      names.push_back(e.path().string());
    return names;
  }

  // One run through the queue that times out (the client's answer came too late).
  void slowRun() {
    // Needs a `respond` that hangs, otherwise the run would not time out. Each call moves the
    // clock by the status timeout and leaves the driver with one more unanswered run.
    auto args = vpncmdCsvArgs({"AccountList"});
    auto slow = qb::testing::runFor(io, d->queue.run(args, VpncmdCall{.timeout = kVpncmdStatusTimeout}), 30s);
    EXPECT_TRUE(slow.timedOut);
  }

  // A client that ran one full preparation.
  void prepared() {
    // The ASSERT macros return without a value, so this helper has to be void. The lists are
    // cleared afterwards so that the test sees only what follows the first preparation.
    ASSERT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
    ASSERT_TRUE(d->readiness.ready());
    runner->runs.clear();
    events.clear();
    log.clear();
  }

  // Members are destroyed in reverse order. Declared first, the manual clock is in place before
  // the io_context and the driver exist and is taken away after both.
  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  qb::testing::TempDir tmp{"qb-readiness"};
  std::filesystem::path dir = tmp.path();
  // Has to stand above `client`, whose initializer binds a reference to it.
  std::vector<std::string> events;
  std::vector<std::string> log;
  std::shared_ptr<Redactor> redactor = std::make_shared<Redactor>();
  std::shared_ptr<ReadinessVpncmd> runner = std::make_shared<ReadinessVpncmd>();
  std::shared_ptr<FakeClientService> client = std::make_shared<FakeClientService>(events);
  std::shared_ptr<ClientRpcAuth> auth;
  std::unique_ptr<ReadinessDriver> d;
  std::vector<std::string> caFiles{"ca/a.pem", "ca/b.pem", "ca/c.pem"};
  // Counts over the whole test and is not reset by make(), so interfaceAppearsAfter is compared
  // with the running total and not with the checks of one preparation.
  int interfaceChecks = 0;
  int interfaceAppearsAfter = 0;
  // When set, the hook throws this text after noting its event.
  std::optional<std::string> tunnelMacFailure;
  std::optional<std::string> guardFailure;
  // Who holds the management port at the n-th check (from 1); none: the client.
  std::function<PortCheck(int)> portHolder;
  // Its size is also the check number given to portHolder, so clearing it starts the count at 1
  // again.
  std::vector<int> portCheckPids;
};

// ---- adapter MAC ----

TEST_F(AdapterAndReadiness, MacAlreadyCarriedOrClientStoppedRunsNoCommand) {
  // The remembered MAC is compared first: a match answers `ready` even though the client is
  // stopped. With the MAC unknown, a stopped client cannot be changed and the answer is
  // `unchanged`.
  d->adapter.noteAdapterMac(macHex(kMac));
  EXPECT_EQ(qb::testing::runFor(io, d->adapter.ensureAdapterMac(kMac), 30s), AdapterMacResult::ready);
  d->adapter.noteAdapterMac(std::nullopt);
  EXPECT_EQ(qb::testing::runFor(io, d->adapter.ensureAdapterMac(kMac), 30s), AdapterMacResult::unchanged);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(toString(AdapterMacResult::unchanged), "AdapterMacResult.unchanged");
  EXPECT_EQ(toString(AdapterMacResult::notRunning), "AdapterMacResult.notRunning");
}

TEST_F(AdapterAndReadiness, MacChangeSetsBothSidesAndIsRemembered) {
  client->running = true;
  // Marks the connection setting as already gone. Otherwise the MAC change would first run a
  // script with "AccountDelete QB", and NicSetSetting would not be the only command.
  d->accounts.noteAccountDeleted(true, d->accounts.accountGen());
  // Two callers at once: the second waits for the first and needs no command.
  auto first = std::make_shared<std::optional<AdapterMacResult>>();
  // The result slots are shared with the completion handlers. If an ASSERT leaves the test early,
  // a handler still held by the io_context does not write to a dead local.
  auto second = std::make_shared<std::optional<AdapterMacResult>>();
  boost::asio::co_spawn(io, d->adapter.ensureAdapterMac(kMac),
                        [first](std::exception_ptr, AdapterMacResult r) { *first = r; });
  boost::asio::co_spawn(io, d->adapter.ensureAdapterMac(kMac),
                        [second](std::exception_ptr, AdapterMacResult r) { *second = r; });
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return first->has_value() && second->has_value(); }, 30s));
  EXPECT_EQ(**first, AdapterMacResult::ready);
  EXPECT_EQ(**second, AdapterMacResult::ready);
  // One command for two callers: when the second gets its turn, the remembered MAC already
  // matches.
  ASSERT_EQ(runner->commands(), std::vector<std::string>{"NicSetSetting"});
  EXPECT_EQ(runner->runs[0].args, vpncmdCsvArgs({"NicSetSetting", "VPN", "/MAC:02-1A-2B-3C-4D-5E"}));
  EXPECT_EQ(events, std::vector<std::string>{"setTunnelMac 02:1a:2b:3c:4d:5e"});
  EXPECT_EQ(d->adapter.adapterMac(), "021a2b3c4d5e");
  EXPECT_TRUE(logged("virtual adapter MAC set"));
  // The dash form is a secret from now on.
  EXPECT_EQ(redactor->redact("mac 02-1A-2B-3C-4D-5E"), "mac ********");
}

TEST_F(AdapterAndReadiness, FailedTunnelMacLeavesTheMacUnknown) {
  client->running = true;
  d->accounts.noteAccountDeleted(true, d->accounts.accountGen());
  // A known MAC that differs from the wanted one, so the change is needed and there is an old
  // value that could wrongly survive.
  d->adapter.noteAdapterMac("5e0011223344");
  // The error text carries the address itself, to show that text from outside is redacted before
  // it is logged.
  tunnelMacFailure = "RTNETLINK answers: cannot set 02:1a:2b:3c:4d:5e on vpn_vpn";
  EXPECT_EQ(qb::testing::runFor(io, d->adapter.ensureAdapterMac(kMac), 30s), AdapterMacResult::unchanged);
  EXPECT_EQ(count("NicSetSetting"),
            1);  // the change goes on after the Linux side failed
  // vpncmd set the new address but the Linux interface did not take it, so neither the old nor the
  // new value holds for both sides. Forgetting it makes the next call try again.
  EXPECT_EQ(d->adapter.adapterMac(), std::nullopt);
  EXPECT_TRUE(
      logged("could not set the tunnel interface MAC: RTNETLINK answers: cannot set ******** on vpn_vpn"));
  EXPECT_FALSE(logged("02:1a"));
  EXPECT_FALSE(logged("virtual adapter MAC set"));
}

TEST_F(AdapterAndReadiness, ConnectionSettingThatCannotBeDeletedKeepsTheAdapterAsItIs) {
  // The account is not marked as deleted here, so the driver has to run the delete script first,
  // and that step fails.
  client->running = true;
  d->adapter.noteAdapterMac("5e0011223344");
  runner->respond = [this](const VpncmdRun& r) -> Reply {
    if (r.command == "script")
      return {1, transcript(r.script, [](const std::string& line) -> std::optional<int> {
                if (line == "AccountDelete QB") return 1;
                return std::nullopt;
              })};
    return defaultReply(r);
  };
  EXPECT_EQ(qb::testing::runFor(io, d->adapter.ensureAdapterMac(kMac), 30s), AdapterMacResult::unchanged);
  // The connection setting is dealt with before either side of the adapter is touched. After a
  // failure there, neither NicSetSetting nor the tunnel hook has run.
  EXPECT_EQ(count("NicSetSetting"), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(
      logged("virtual adapter MAC not changed: a connection setting is still there (internal: the VPN client "
             "keeps an old connection setting that cannot be deleted)"));
  EXPECT_EQ(d->adapter.adapterMac(),
            "5e0011223344");  // the generation did not change: the old value stands
}

// The time limit of the command is the smaller of the caller's window and 15 s, and a call without
// a window gets 15 s.
TEST_F(AdapterAndReadiness, MacWindowIsCutAndBoundsTheCommand) {
  client->running = true;
  d->accounts.noteAccountDeleted(true, d->accounts.accountGen());
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::chrono::nanoseconds runLimit;
  };
  // 20 s is cut to 15 s, no window gives 15 s, and 3 s stays 3 s. A timed-out round leaves the MAC
  // unknown, so the next round tries the change again.
  for (const auto& c : std::vector<Case>{{20s, 15s}, {std::nullopt, 15s}, {3s, 3s}}) {
    runner->runs.clear();
    log.clear();
    runner->respond = [this](const VpncmdRun& r) {
      return r.command == "NicSetSetting" ? hangs() : defaultReply(r);
    };
    auto start = rt::LoopClock::now();
    EXPECT_EQ(qb::testing::runFor(io, d->adapter.ensureAdapterMac(kMac, c.timeout), 60s),
              AdapterMacResult::unchanged);
    ASSERT_EQ(runner->runs.size(), 1u);
    EXPECT_EQ(runner->runs[0].options.timeout, c.runLimit);
    // Equality can be asked for because the clock is manual: the call takes exactly as long as its
    // one hanging command.
    EXPECT_EQ(rt::LoopClock::now() - start, c.runLimit);
    EXPECT_TRUE(logged(
        "could not set the virtual adapter MAC (no result); the session uses the address the adapter has"));
    EXPECT_EQ(d->adapter.adapterMac(), std::nullopt);
  }
  // An error answer is told apart from silence: the log names "vpncmd error 30" where a timeout
  // says "no result".
  runner->respond = [this](const VpncmdRun& r) {
    return r.command == "NicSetSetting" ? Reply{1, kConnected + "Error occurred. (Error code: 30)\n"}
                                        : defaultReply(r);
  };
  EXPECT_EQ(qb::testing::runFor(io, d->adapter.ensureAdapterMac(kMac), 60s), AdapterMacResult::unchanged);
  EXPECT_TRUE(logged("could not set the virtual adapter MAC (vpncmd error 30); the session uses"));
}

TEST_F(AdapterAndReadiness, InterruptDuringTheMacCommandAnswersUnchanged) {
  client->running = true;
  d->accounts.noteAccountDeleted(true, d->accounts.accountGen());
  runner->respond = [this](const VpncmdRun& r) {
    return r.command == "NicSetSetting" ? hangs() : defaultReply(r);
  };
  auto result = std::make_shared<std::optional<AdapterMacResult>>();
  boost::asio::co_spawn(io, d->adapter.ensureAdapterMac(kMac),
                        [result](std::exception_ptr, AdapterMacResult r) { *result = r; });
  // Lets the coroutine run up to the hanging command. The check of the run count makes sure the
  // interrupt hits that command and not an earlier point.
  qb::testing::settle(io);
  ASSERT_EQ(runner->runs.size(), 1u);
  d->queue.interrupt();
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return result->has_value(); }, 30s));
  EXPECT_EQ(**result, AdapterMacResult::unchanged);
  // The cancelled command may or may not have reached the client, so the address counts as
  // unknown.
  EXPECT_EQ(d->adapter.adapterMac(), std::nullopt);
}

// ---- trusted CAs ----

TEST_F(AdapterAndReadiness, CaSyncReplacesWhatTheClientTrustsWithTheShippedFiles) {
  // The client is stopped at this point, so this preparation starts it, and a new start is what
  // calls for a CA sync.
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  ASSERT_EQ(count("CertList"), 1);
  ASSERT_EQ(count("script"), 1);
  // Run 0 is the NicList probe, run 1 the CertList, run 2 the command file with the changes.
  const auto& sync = runner->runs[2];
  // The IDs 1 and 12 come from the CertList reply. The old certificates go first and the shipped
  // ones follow in list order, all in one script. The names are quoted because a file name may
  // hold a space.
  EXPECT_EQ(sync.script, (std::vector<std::string>{"CertDelete 1", "CertDelete 12", "CertAdd \"ca/a.pem\"",
                                                   "CertAdd \"ca/b.pem\"", "CertAdd \"ca/c.pem\""}));
  auto scriptArg = sync.args.back();
  EXPECT_TRUE(scriptArg.starts_with("/IN:" + (dir / "private").string() + "/vpncmd-ca-")) << scriptArg;
  EXPECT_TRUE(scriptArg.ends_with(".txt"));
  EXPECT_TRUE(privateFiles().empty());  // the command file is gone after the run
  EXPECT_TRUE(logged("trusting 3 CA certificates for the VPN servers"));

  // Synced once per client start: a full preparation of the same client after
  // a failed one does not sync again.
  client->running = false;
  // Out of reach within the deadline, so the preparation fails at its last wait, after the CA sync
  // has succeeded.
  interfaceAppearsAfter = 1000000;
  EXPECT_EQ(failureOf(d->readiness.prepare()), "virtual adapter did not appear");
  EXPECT_FALSE(d->readiness.ready());
  interfaceAppearsAfter = 0;
  runner->runs.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // The client started by the failed preparation still runs and has its certificates, so one
  // NicList is enough.
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"NicList"});
}

TEST_F(AdapterAndReadiness, CaFileNamesWithControlCharactersNeverReachAScript) {
  // A command file is read line by line, so the newline in the second name would turn
  // "AccountDelete QB" into a command of its own. The tab and the DEL character (0x7f) are refused
  // by the same rule.
  caFiles = {"ca/a.pem", "ca/x.pem\nAccountDelete QB", "ca/tab\t.pem", "ca/del\x7f.pem", "ca/b.pem"};
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  ASSERT_EQ(count("script"), 1);
  // The refused names are left out one by one; the two usable files are still installed.
  EXPECT_EQ(runner->runs[2].script,
            (std::vector<std::string>{"CertDelete 1", "CertDelete 12", "CertAdd \"ca/a.pem\"",
                                      "CertAdd \"ca/b.pem\""}));
  int refused = 0;
  for (const auto& line : log)
    refused +=
        line.find("CA certificate file refused: its name holds a control character") != std::string::npos;
  EXPECT_EQ(refused, 3);

  // Nothing usable left: the step fails before any command.
  caFiles = {"ca/\r.pem"};
  client->running = false;
  make(false);
  runner->runs.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()),
            "no trusted CA certificates installed (ca/*.pem next to vpnclient)");
  EXPECT_EQ(count("script"), 0);
  // The file list is checked before the client is asked for its certificates, so nothing is
  // deleted when there is nothing to put in its place.
  EXPECT_EQ(count("CertList"), 0);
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
  // One refused certificate is only a warning as long as another was installed: three files less
  // one give the "trusting 2" line below.
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  EXPECT_TRUE(logged("CA certificate not installed: CertAdd \"ca/b.pem\": Error occurred. (Error code: 2)"));
  EXPECT_TRUE(logged("trusting 2 CA certificates for the VPN servers"));
}

TEST_F(AdapterAndReadiness, CaSyncFailuresFailTheReadinessStep) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    // Null in this field or the next means that defaultReply() answers that command.
    std::function<Reply(const VpncmdRun&)> certList;
    std::function<Reply(const VpncmdRun&)> script;
    std::string message;
  };
  // The deletes succeed and each add fails, with exit code 0 for the whole run: the failures have
  // to be read from the transcript and not from the exit code.
  auto allAddsFail = [](const VpncmdRun& r) -> Reply {
    return {0, transcript(r.script, [](const std::string& line) -> std::optional<int> {
              if (line.starts_with("CertAdd")) return 9;
              return std::nullopt;
            })};
  };
  // The expected texts fix how errors are worded. A failed CertList joins the error line with the
  // text after it, while refused adds are listed by their error line only, and just the first two
  // of the three are named.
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
    // Makes each case begin with a new client start, which brings the CA sync with it.
    client->running = false;
    runner->runs.clear();
    runner->respond = [this, &c](const VpncmdRun& r) {
      if (r.command == "CertList" && c.certList) return c.certList(r);
      if (r.command == "script" && c.script) return c.script(r);
      return defaultReply(r);
    };
    EXPECT_EQ(failureOf(d->readiness.prepare()), c.message);
    EXPECT_FALSE(d->readiness.ready());
    EXPECT_EQ(count("NicCreate"), 0);
    // The command file has to be removed on the failing paths as well.
    EXPECT_TRUE(privateFiles().empty());
  }
  // A failed sync is tried again by the next preparation.
  caFiles = {"ca/a.pem"};
  // Unlike the loop above, this does not set `running` to false: the sync is due because the last
  // one failed.
  runner->runs.clear();
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  EXPECT_EQ(count("CertList"), 1);
  EXPECT_TRUE(logged("trusting 1 CA certificates for the VPN servers"));
}

TEST(TrustedCaFiles, ListsThePemFilesOfTheCaFolderByName) {
  // The folder itself is missing at first.
  qb::testing::TempDir tmp{"qb-ca-list"};
  const auto dir = std::filesystem::path(tmp.path()) / "shipped";
  EXPECT_TRUE(AdapterAndCas::shippedCaFiles(dir.string()).empty());  // no folder
  // A folder whose name ends in .pem must not be listed. Creating it also creates "ca" itself.
  std::filesystem::create_directories(dir / "ca" / "nested.pem");
  // Written out of order, so that the sorted result is not just the order of creation. "m.pem.bak"
  // holds .pem only in the middle of its name and must be left out.
  for (auto name : {"z.pem", "a b.pem", "notes.txt", "m.pem.bak"}) std::ofstream(dir / "ca" / name) << "x";
  std::ofstream(dir / "top.pem") << "x";
  // The results are relative to the given folder and start with "ca/"; top.pem lies outside "ca"
  // and is missing.
  EXPECT_EQ(AdapterAndCas::shippedCaFiles(dir.string()),
            (std::vector<std::string>{"ca/a b.pem", "ca/z.pem"}));
}

// ---- readiness ----

TEST_F(AdapterAndReadiness, FirstPreparationStartsTheClientAndWaitsForItsAdapter) {
  int nicLists = 0;
  runner->respond = [&](const VpncmdRun& r) -> Reply {
    // The client answers only after it has started up.
    if (r.command == "NicList" && ++nicLists == 1) return {1, "Error occurred. (Error code: 1)\n"};
    return defaultReply(r);
  };
  // The adapter shows at the third check, which gives the two adapter pauses counted below.
  interfaceAppearsAfter = 2;
  auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // The guard must be in place before the client starts, or the management port would be open for
  // a moment without it.
  EXPECT_EQ(events, (std::vector<std::string>{"guard", "start"}));
  EXPECT_TRUE(logged("starting the Quillbarrow VPN client"));
  // The first NicList fails and is repeated. The certificates are touched only after the client
  // has answered.
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{"NicList", "NicList", "CertList", "script"}));
  EXPECT_EQ(interfaceChecks, 3);
  EXPECT_EQ(rt::LoopClock::now() - start,
            3 * 300ms);  // one pause after the failed NicList, two for the adapter
  EXPECT_TRUE(d->readiness.ready());
  EXPECT_FALSE(d->health.needsRestart());
  // Learnt from the NicList reply and kept in lower case without separators: 5E-00-11-22-33-44
  // becomes 5e0011223344.
  EXPECT_EQ(d->adapter.adapterMac(), "5e0011223344");

  // Ready and answered lately: nothing runs.
  runner->runs.clear();
  events.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(AdapterAndReadiness, ConcurrentPreparesShareOneRun) {
  runner->respond = [this](const VpncmdRun& r) {
    auto reply = defaultReply(r);
    // Each command takes a second, so the first preparation is still under way when the second
    // caller comes in.
    reply.delay = 1s;
    return reply;
  };
  // Starts a prepare whose outcome ("ok" or the failure) lands in `slot`.
  auto startPrepare = [&](std::shared_ptr<std::optional<std::string>> slot) {
    // The handler rethrows the exception_ptr to get at the message. Only a TunnelException becomes
    // an outcome; another type would leave the handler and surface from the io_context.
    boost::asio::co_spawn(io, d->readiness.prepare(), [slot](std::exception_ptr e) {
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
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return outcomes[0]->has_value() && outcomes[1]->has_value(); }, 60s));
  EXPECT_EQ(**outcomes[0], "ok");
  EXPECT_EQ(**outcomes[1], "ok");
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(count("NicList"), 1);

  // Both callers also see a failure of the shared run (the client has gone:
  // its new start syncs the CAs, of which there are none).
  client->running = false;
  caFiles.clear();
  for (auto& slot : outcomes) {
    // Emptied again, otherwise driveUntil would stop at once on the outcomes of the first round.
    slot->reset();
    startPrepare(slot);
  }
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return outcomes[0]->has_value() && outcomes[1]->has_value(); }, 60s));
  EXPECT_EQ(**outcomes[0], "no trusted CA certificates installed (ca/*.pem next to vpnclient)");
  EXPECT_EQ(**outcomes[1], **outcomes[0]);
  // One NicList for each shared run, so two in all for four callers.
  EXPECT_EQ(count("NicList"), 2);
}

TEST_F(AdapterAndReadiness, QuickCheckOfAReadyClient) {
  prepared();
  // An answer older than 30 s: only the process is looked at.
  qb::testing::advance(io, 31s);
  // The age of the answer alone causes no command: the process is alive and its last run did not
  // time out.
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  EXPECT_TRUE(runner->runs.empty());
  // The process has gone: a full preparation starts it again.
  client->running = false;
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  EXPECT_TRUE(logged("starting the Quillbarrow VPN client"));
  // The first start was in prepared(), the second is the one just made.
  EXPECT_EQ(client->starts, 2);
  EXPECT_EQ(count("CertList"), 1);  // a new start syncs the CAs again
  EXPECT_TRUE(d->readiness.ready());
}

TEST_F(AdapterAndReadiness, ClientAnswersCountsEarlierTimeouts) {
  // The probe of a ready client whose last run timed out: after one slow run
  // a slow probe means busy; after two or more it marks the client hung, and
  // a hung client is ended before a restart.
  struct Case {
    // Runs that time out before the probe. The probe hangs as well and adds to them.
    int timeoutsBefore;
    std::optional<std::string> failure;
    bool hung;
  };
  // With one earlier timeout the client passes as busy and the preparation succeeds. With two or
  // three it is marked hung and has to be ended, which fails here because forceStops is off.
  for (const auto& c : std::vector<Case>{{1, std::nullopt, false},
                                         {2, "vpnclient did not stop in time", true},
                                         {3, "vpnclient did not stop in time", true}}) {
    SCOPED_TRACE(c.timeoutsBefore);
    // A new driver for each case, so that timeouts from the case before are not counted.
    make(false);
    client->running = false;
    // A forced stop that works would clear the hung state. Letting it fail keeps the state there
    // for the checks at the end of the round.
    client->forceStops = false;
    runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
    prepared();
    runner->respond = [](const VpncmdRun&) { return hangs(); };
    for (int i = 0; i < c.timeoutsBefore; ++i) slowRun();
    runner->runs.clear();
    EXPECT_EQ(failureOf(d->readiness.prepare()), c.failure);
    ASSERT_FALSE(runner->runs.empty());
    EXPECT_EQ(runner->runs[0].command, "NicList");
    EXPECT_EQ(runner->runs[0].options.timeout, kVpncmdStatusTimeout);
    EXPECT_EQ(d->health.needsRestart(), c.hung);
    EXPECT_EQ(d->health.hung(), c.hung);
  }
  // A client that has gone is not asked: it is started again, not ended.
  make(false);
  client->running = false;
  client->forceStops = true;
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  prepared();
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  // One timed-out run would normally call for a probe; the point here is that a dead process is
  // noticed before that.
  slowRun();
  client->running = false;
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // No "forceStop" in front: there is no process left to end.
  EXPECT_EQ(events, (std::vector<std::string>{"guard", "start"}));
  EXPECT_FALSE(d->health.hung());
}

TEST_F(AdapterAndReadiness, ReadyClientWhoseLastRunTimedOutIsProbed) {
  prepared();
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  // One unanswered run is enough to make the next preparation probe the client, but not enough for
  // the probe's own timeout to count as hung.
  slowRun();
  runner->runs.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);  // busy, not hung
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"NicList"});
  EXPECT_TRUE(d->readiness.ready());
}

TEST_F(AdapterAndReadiness, ClientThatNeverAnswersFailsAfterTwentySeconds) {
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(d->readiness.prepare()), "vpnclient did not become ready");
  auto spent = rt::LoopClock::now() - start;
  // The probes start every 6.3 s, so the fourth starts at 18.9 s, still inside the 20 s, and its 6
  // s can last until 24.9 s. This is why a range is checked and not an exact time.
  EXPECT_GE(spent, 20s);
  EXPECT_LT(spent, 27s);
  EXPECT_EQ(count("NicList"), 4);  // 6 s each with 300 ms between
  EXPECT_TRUE(d->health.needsRestart());
  EXPECT_TRUE(d->health.hung());
  EXPECT_FALSE(d->readiness.ready());

  // Without a password the hung client is ended by force before the next start.
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  events.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // A client taken as hung is not asked to stop first; forceStop is the only step before the new
  // start.
  EXPECT_EQ(events, (std::vector<std::string>{"forceStop", "guard", "start"}));
  EXPECT_TRUE(logged("vpnclient does not answer; ending its process"));
  EXPECT_FALSE(d->health.hung());
}

TEST_F(AdapterAndReadiness, MissingAdapterIsCreatedAndWaitedFor) {
  runner->respond = [this](const VpncmdRun& r) -> Reply {
    // The header without rows means that the client has no adapter, which leads to NicCreate.
    if (r.command == "NicList") return answered(kNicHeader);
    if (r.command == "NicCreate")
      return {1,
              kConnected + "NicCreate command - x\nError occurred. (Error code: 31)\nThe error text\nok\n"};
    return defaultReply(r);
  };
  d->adapter.noteAdapterMac("5e0011223344");
  EXPECT_EQ(failureOf(d->readiness.prepare()),
            "NicCreate failed: Error occurred. (Error code: 31) The error text");
  EXPECT_EQ(runner->runs.back().args, vpncmdCsvArgs({"NicCreate", "VPN"}));
  // The remembered MAC belonged to an adapter that is no longer listed, so it must not be used for
  // the new one.
  EXPECT_EQ(d->adapter.adapterMac(), std::nullopt);

  // Created, but "vpn_vpn" never shows: the 30 s adapter deadline counts from
  // the first preparation after the start; a later one still waits 5 s.
  runner->respond = [this](const VpncmdRun& r) {
    if (r.command == "NicList") return answered(kNicHeader);
    return defaultReply(r);
  };
  interfaceAppearsAfter = 1000000;
  auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(d->readiness.prepare()), "virtual adapter did not appear");
  // The NicCreate failure above took no time on the manual clock, so the full 30 s are still left
  // here.
  EXPECT_EQ(rt::LoopClock::now() - start, 30s);
  start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(d->readiness.prepare()), "virtual adapter did not appear");
  // The 30 s are used up by now, and the 5 s are the least that a preparation waits.
  EXPECT_EQ(rt::LoopClock::now() - start, 5s);
  // A missing adapter does not make the driver restart the client.
  EXPECT_EQ(client->starts, 1);
}

TEST_F(AdapterAndReadiness, InterruptStopsThePreparation) {
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  auto outcome = std::make_shared<std::optional<std::string>>();
  boost::asio::co_spawn(io, d->readiness.prepare(), [outcome](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
      *outcome = "ok";
    } catch (const TunnelException& t) {
      *outcome = t.message();
    }
  });
  // Two seconds lie inside the 6 s of the first probe, so the interrupt finds a command that is
  // still running.
  qb::testing::advance(io, 2s);
  d->queue.interrupt();
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return outcome->has_value(); }, 30s));
  EXPECT_EQ(**outcome, "interrupted");
  EXPECT_FALSE(d->readiness.ready());
  // The interrupt ends the retry loop too; a client that only stays silent would be probed again
  // after a pause.
  EXPECT_EQ(count("NicList"), 1);
}

TEST_F(AdapterAndReadiness, InterruptDuringTheCaSyncScriptStopsThePreparation) {
  // The cancelled script has no steps: the preparation must end "interrupted",
  // not as a sync that added nothing.
  runner->respond = [this](const VpncmdRun& r) { return r.command == "script" ? hangs() : defaultReply(r); };
  auto outcome = std::make_shared<std::optional<std::string>>();
  boost::asio::co_spawn(io, d->readiness.prepare(), [outcome](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
      *outcome = "ok";
    } catch (const TunnelException& t) {
      *outcome = t.message();
    }
  });
  // The script run is recorded as soon as it begins, so this stops while the command file is in
  // use.
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return count("script") == 1; }, 30s));
  qb::testing::advance(io, 2s);
  d->queue.interrupt();
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return outcome->has_value(); }, 30s));
  EXPECT_EQ(**outcome, "interrupted");
  EXPECT_FALSE(d->readiness.ready());
  // Nothing runs after the cancelled script.
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{"NicList", "CertList", "script"}));
  // A cancelled run has to remove its command file as well.
  EXPECT_TRUE(privateFiles().empty());
  // The interrupted sync is run again by the next preparation.
  runner->respond = [this](const VpncmdRun& r) { return defaultReply(r); };
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // The runs were not cleared: one CertList belongs to the interrupted preparation and one to the
  // new sync.
  EXPECT_EQ(count("CertList"), 2);
  EXPECT_FALSE(logged("could not install the trusted CA certificates"));
}

TEST_F(AdapterAndReadiness, RestartWithPasswordStopsInstallsGuardsAndStarts) {
  make(true);
  client->running = true;
  // Asks for a restart without calling the client hung, so it is first asked to stop and then
  // waited for.
  d->health.markRestartNeeded();
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // The old client is gone before the guard is set and the new one started, so that two clients
  // never compete for the management port.
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "waitStopped", "guard", "start"}));
  EXPECT_TRUE(auth->installed());
  EXPECT_TRUE(std::filesystem::exists(auth->passwordFilePath()));
  // Every vpncmd run of this start carries the password file.
  EXPECT_EQ(runner->runs[0].args[2], "/PASSWORDFILE:" + auth->passwordFilePath());
}

TEST_F(AdapterAndReadiness, ReplacementStartsOnlyOnceTheOldClientLeftThePort) {
  // The ended client's last threads can hold the listening socket a moment
  // longer; the new client would otherwise find its port taken.
  const PortCheck lingering{PortHolder::other, "port 9931 is held by another process"};
  struct Case {
    std::string name;
    bool withPassword;
    int heldChecks;  // checks (after the stop) that still see the port taken
    std::vector<std::string> events;
    // The port is looked at again every 100 ms, so three checks that see it taken make 300 ms.
    rt::LoopClock::duration waited;
  };
  const std::vector<Case> cases{
      {"with a password, released after a moment", true, 3, {"stop", "waitStopped", "guard", "start"}, 300ms},
      {"a hung client without a password", false, 2, {"forceStop", "guard", "start"}, 200ms},
  };
  for (const auto& c : cases) {
    make(c.withPassword);
    events.clear();
    portCheckPids.clear();
    client->running = true;
    if (c.withPassword)
      d->health.markRestartNeeded();
    else
      d->health.markLost(true);
    // Copied into the lambda, because portHolder keeps the lambda after this round's locals are
    // gone.
    const int held = c.heldChecks;
    portHolder = [&, held](int n) {
      // With held = 3, checks 1 to 3 see the port taken and check 4 sees it free. Then the client
      // starts, and check 5 finds it as the owner, hence at least held + 2 checks.
      if (n <= held) return lingering;
      return client->running ? PortCheck{PortHolder::owner, ""} : PortCheck{PortHolder::nobody, ""};
    };
    const auto start = rt::LoopClock::now();
    EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_GE(rt::LoopClock::now() - start, c.waited) << c.name;
    // The release checks name no process; the last check is the new client's.
    ASSERT_GE(portCheckPids.size(), static_cast<std::size_t>(held + 2)) << c.name;
    // Runs up to and including `held`: the checks that saw the port taken and the one that saw it
    // free. None of them has a process to compare with yet, so they pass -1.
    for (int i = 0; i <= held; ++i) EXPECT_EQ(portCheckPids[i], -1) << c.name;
  }

  // A port that stays taken is waited for only so long; the new client is
  // then refused by its own check.
  make(false);
  events.clear();
  portCheckPids.clear();
  client->running = true;
  d->health.markLost(true);
  portHolder = [&](int) { return lingering; };
  const auto start = rt::LoopClock::now();
  EXPECT_EQ(failureOf(d->readiness.prepare()),
            "the management port is not the VPN client's: " + lingering.detail);
  // The wait for the old holder ends after 10 s. The new client's own check then fails at once,
  // because another process holding the port is not waited out.
  EXPECT_GE(rt::LoopClock::now() - start, 10s);
  EXPECT_LT(rt::LoopClock::now() - start, 11s);
}

TEST_F(AdapterAndReadiness, ClientNotStartedWhenItCannotBeStoppedOrGuarded) {
  make(true);
  client->running = true;
  // With both flags off each way of ending the client fails, and the driver has to give up without
  // starting a second one.
  client->stopsWhenAsked = false;
  client->forceStops = false;
  d->health.markRestartNeeded();
  EXPECT_EQ(failureOf(d->readiness.prepare()), "vpnclient did not stop in time");
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "waitStopped", "forceStop"}));
  EXPECT_TRUE(logged("vpnclient did not stop when asked; ending its process"));
  // The new password is not installed while the old client is still there.
  EXPECT_FALSE(auth->installed());

  // Now the client is already gone, so nothing has to be stopped and the guard is the only
  // obstacle.
  client->running = false;
  client->forceStops = true;
  guardFailure = "nft: table busy";
  events.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()), "the management port guard is not active: nft: table busy");
  // Counted over the whole test: neither the failed stop nor the failed guard led to a start.
  EXPECT_EQ(client->starts, 0);
  EXPECT_TRUE(runner->runs.empty());
}

TEST_F(AdapterAndReadiness, StartedClientMustHoldItsManagementPort) {
  const PortCheck nobody{PortHolder::nobody, "nothing listens on port 9930"};
  const PortCheck stranger{PortHolder::other, "port 9930 is held by a process of uid 1000"};
  struct Case {
    std::string name;
    // Gets the number of the check, counted from 1 in each case because portCheckPids is cleared.
    std::function<PortCheck(int)> holder;
    std::optional<std::string> failure;
    rt::LoopClock::duration waited;
  };
  // The cases show the rule: while nobody listens the check is repeated every 100 ms for up to 10
  // s, but a foreign holder ends the wait at once. In the third case check 1 sees nobody and check
  // 2 the stranger, so 100 ms pass.
  const std::vector<Case> cases{
      {"listens after a moment",
       [&](int n) {
         return n <= 3 ? nobody : PortCheck{PortHolder::owner, ""};
       },
       std::nullopt, 300ms},
      {"another user holds the port", [&](int) { return stranger; },
       "the management port is not the VPN client's: " + stranger.detail, 0ms},
      {"another user takes it while the client starts up", [&](int n) { return n == 1 ? nobody : stranger; },
       "the management port is not the VPN client's: " + stranger.detail, 100ms},
      // The client listens elsewhere than the guard and the check look.
      {"never listens there", [&](int) { return nobody; },
       "the VPN client does not listen on its management port: " + nobody.detail, 10s},
  };
  for (const auto& c : cases) {
    events.clear();
    runner->runs.clear();
    portCheckPids.clear();
    // With no old client there is no port to wait for, so check 1 is already the one for the new
    // client.
    client->running = false;
    make(false);
    portHolder = c.holder;
    const auto start = rt::LoopClock::now();
    EXPECT_EQ(failureOf(d->readiness.prepare()), c.failure) << c.name;
    if (c.failure) {
      EXPECT_EQ(rt::LoopClock::now() - start, c.waited) << c.name;
      // Not one vpncmd reached the port, and the client is not left running.
      EXPECT_TRUE(runner->runs.empty()) << c.name;
      // The client was started before its port could be checked, so a failed check has to stop it
      // again.
      EXPECT_EQ(events, (std::vector<std::string>{"guard", "start", "stop", "waitStopped"})) << c.name;
      EXPECT_FALSE(client->running) << c.name;
      EXPECT_TRUE(d->health.needsRestart()) << c.name;
      EXPECT_TRUE(logged(*c.failure)) << c.name;
    } else {
      EXPECT_EQ(events, (std::vector<std::string>{"guard", "start"})) << c.name;
      // The three empty checks are the only waiting here, as the adapter and the vpncmd answers
      // come without delay.
      EXPECT_EQ(rt::LoopClock::now() - start, c.waited) << c.name;
    }
  }
}

TEST_F(AdapterAndReadiness, DriverWithoutItsGuardOrPortCheckFailsClosed) {
  // Leaves out the guard hook. A missing guard counts as one that failed, and the client is not
  // started.
  make(false, false, true);
  EXPECT_EQ(failureOf(d->readiness.prepare()),
            "the management port guard is not active: the driver has no guard");
  EXPECT_EQ(client->starts, 0);
  EXPECT_TRUE(runner->runs.empty());

  make(false, true, false);
  events.clear();
  EXPECT_EQ(failureOf(d->readiness.prepare()),
            "the management port is not the VPN client's: the driver has no check of the management port");
  // Without a port check the owner cannot be proved. This shows only after the start, so the
  // client is stopped again before a vpncmd is sent to it.
  EXPECT_EQ(events, (std::vector<std::string>{"guard", "start", "stop", "waitStopped"}));
  EXPECT_TRUE(runner->runs.empty());
}

// ---- lifecycle ----

TEST_F(AdapterAndReadiness, ShutdownDisconnectsStopsAndRemovesThePassword) {
  make(true);
  prepared();
  // The steps have an order: end the session while the client still answers, stop the client, wait
  // until it is gone, then remove the password file.
  qb::testing::runFor(io, d->readiness.shutdown(), 120s);
  EXPECT_FALSE(d->readiness.ready());
  ASSERT_EQ(count("script"), 1);
  EXPECT_EQ(runner->runs[0].script, (std::vector<std::string>{"AccountDisconnect QB", "AccountDelete QB"}));
  // The wait is needed because the password file may go only after the client has ended.
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "waitStopped"}));
  EXPECT_FALSE(auth->installed());
  EXPECT_FALSE(std::filesystem::exists(auth->passwordFilePath()));

  // A client that will not stop keeps its password.
  EXPECT_EQ(failureOf(d->readiness.prepare()), std::nullopt);
  // From here the client neither answers nor stops, so both the disconnect and the stop fail.
  // Shutdown logs this and still finishes without throwing.
  client->stopsWhenAsked = false;
  client->forceStops = false;
  runner->respond = [](const VpncmdRun&) { return Reply{1, "no answer"}; };
  qb::testing::runFor(io, d->readiness.shutdown(), 120s);
  EXPECT_TRUE(logged("disconnect during shutdown failed: the account could not be disconnected"));
  EXPECT_TRUE(logged("vpnclient did not stop in time; its RPC password stays"));
  // The client still runs with this password, so removing the file would lock the helper out of
  // it.
  EXPECT_TRUE(std::filesystem::exists(auth->passwordFilePath()));
}

TEST_F(AdapterAndReadiness, ShutdownWithoutPasswordOnlyStopsTheService) {
  prepared();
  qb::testing::runFor(io, d->readiness.shutdown(), 120s);
  // Without a password file to remove there is no reason to wait for the end, so "waitStopped" is
  // missing here.
  EXPECT_EQ(events, std::vector<std::string>{"stop"});
  EXPECT_FALSE(client->running);
}

TEST_F(AdapterAndReadiness, LeftoverSession) {
  // Before the helper started a client there is nothing to end.
  qb::testing::runFor(io, d->readiness.endLeftoverSession(), 30s);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(events.empty());

  // Plays a client that was running before this driver did anything.
  client->running = true;
  qb::testing::runFor(io, d->readiness.endLeftoverSession(), 30s);
  EXPECT_TRUE(logged("a vpnclient is still running: ending its session"));
  ASSERT_EQ(runner->commands(), std::vector<std::string>{"script"});
  EXPECT_EQ(runner->runs[0].script, (std::vector<std::string>{"AccountDisconnect QB", "AccountDelete QB"}));
  EXPECT_EQ(runner->runs[0].options.timeout, 12s);
  EXPECT_TRUE(d->accounts.accountGone());
  // A client that answers loses its session but is left running.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(privateFiles().empty());

  // No answer in 12 s: the client is taken as hung and ended.
  d->accounts.noteAccountDeleted(false, d->accounts.accountGen());
  // The delete script now gets no answer, and the earlier note that the account is gone was taken
  // back just above.
  runner->respond = [](const VpncmdRun&) { return hangs(); };
  qb::testing::runFor(io, d->readiness.endLeftoverSession(), 30s);
  EXPECT_FALSE(d->accounts.accountGone());
  // Ending the process clears only the hung state. The need for a new start remains.
  EXPECT_TRUE(d->health.needsRestart());
  EXPECT_EQ(events, std::vector<std::string>{"forceStop"});
  EXPECT_FALSE(d->health.hung());  // the forced stop worked
  EXPECT_TRUE(privateFiles().empty());
}

TEST_F(AdapterAndReadiness, LeftoverPasswordIsAdopted) {
  make(true);
  std::filesystem::create_directories(dir / "private");
  // Puts a password file in place before the driver has installed one, as if it were left from an
  // earlier run.
  std::ofstream(auth->passwordFilePath()) << "old\n";
  client->running = true;
  qb::testing::runFor(io, d->readiness.endLeftoverSession(), 30s);
  // The file found is taken over without a new start, and the script that ends the session already
  // carries it.
  EXPECT_TRUE(auth->installed());
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0].args[2], "/PASSWORDFILE:" + auth->passwordFilePath());
}

}  // namespace
}  // namespace qb::helper
