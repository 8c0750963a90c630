/*
 * Drives the account operations against a fake vpncmd, an in-memory file store and a manual clock,
 * and checks the commands run, the files left behind, the errors raised and the client's health
 * marks. A connect refuses an unfit build first, waits for running disconnects, cleans up the
 * setting "QB" unless it is known gone, then imports and connects. Tests start an operation with
 * launch(), which runs it until it has to wait, then answer a held run or advance the clock. The
 * later part checks how new client log lines are read.
 */
#include "helper/softether/account_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "helper/softether/client_log_tail.hpp"
#include "helper/softether/connect_script.hpp"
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCommandRunner;
using testing::FakeReply;
using testing::FakeRun;

const std::string kPrivate = "/run/qb/private";
const std::string kBanner = "Connected to VPN Client \"localhost\".\n\n";

// Private files kept in memory; the fake vpncmd reads its script from here.
class FakeFiles : public SecretFiles {
 public:
  // Keyed by full path. VpncmdPlayer looks the script up here when a run starts, so an operation
  // that removed its script before running it would make that lookup throw.
  std::map<std::string, std::string> files;
  std::vector<std::string> written;  // names, in order
  std::vector<std::string> removed;  // paths, in order
  bool failWrites = false;

  std::string write(std::string_view name, std::string_view text) override {
    // Fails before anything is recorded, so a failed write leaves both the map and the list of
    // names as they were.
    if (failWrites) throw std::runtime_error("disk full");
    auto path = kPrivate + "/" + std::string(name);
    files[path] = std::string(text);
    written.emplace_back(name);
    return path;
  }
  void remove(const std::string& path) override {
    files.erase(path);
    removed.push_back(path);
  }
};

class FakeClient : public ClientService {
 public:
  // The one thing tests vary about the client: start, stop and waiting all finish at once, and the
  // pid stays fixed.
  bool alive = true;
  boost::asio::awaitable<void> start() override { co_return; }
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<bool> waitStopped(std::chrono::nanoseconds) override { co_return true; }
  boost::asio::awaitable<bool> forceStop(std::chrono::nanoseconds) override { co_return true; }
  std::optional<int> pid() const override { return 4242; }
  bool checkAlive() const override { return alive; }
};

// vpncmd as the shared fake runner plays it. A script run ("/IN:") is
// answered at once with a transcript in which every line succeeds unless
// `failures` names it (the line's text -> error number); the import reports
// `importedAs`. Other runs, and every run while `hold` is set, wait until the
// test answers them, their limit passes or they are cancelled.
class VpncmdPlayer {
 public:
  // Keeps the run itself, not a copy of its result, because the result is filled in later, when
  // the run is answered, times out or is cancelled.
  struct Call {
    std::vector<std::string> args;
    RunOptions options;
    std::string script;  // the script's text when it was a script run
    std::shared_ptr<FakeRun> run;
    const std::optional<CommandResult>& result() const { return run->result; }
  };
  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
  std::shared_ptr<FakeFiles> files;
  // Shares its indexes with the runner's list of runs: answer(i) and answerScript(i) pass the same
  // i to runner->release(), so every run has to add exactly one entry here.
  std::vector<std::shared_ptr<Call>> calls;
  std::map<std::string, int> failures;
  std::string importedAs = "QB";
  // Output lines printed after the command's own (a secret echoed back).
  std::string extraOnFailure;
  bool hold = false;

  // The handler captures this, so the player must stay at its address for as long as the runner
  // may start runs; the fixture holds it by shared_ptr.
  explicit VpncmdPlayer(std::shared_ptr<FakeFiles> f) : files(std::move(f)) {
    runner->otherwise([this](const FakeRun& run) { return reply(run); });
  }

  // Plays a script line by line: an echoed prompt, a title, then an error or success. A failed
  // line does not stop the script, so one transcript can hold several errors, and a single failure
  // is enough for exit code 1.
  static std::string transcript(const std::string& script, const std::map<std::string, int>& failures,
                                const std::string& importedAs, const std::string& extra, int& exitCode) {
    std::string out = kBanner;
    exitCode = 0;
    std::size_t start = 0;
    while (start < script.size()) {
      auto end = script.find('\n', start);
      auto line = script.substr(start, end - start);
      // Moves on before the failure branch below, whose continue would otherwise repeat the same
      // line for ever. A last line without a newline gives npos, and the loop then ends at the
      // script's size.
      start = end == std::string::npos ? script.size() : end + 1;
      out += "VPN Client>" + line + "\n";
      out += line.substr(0, line.find(' ')) + " command - a command\n";
      auto failed = failures.find(line);
      if (failed != failures.end()) {
        out += "Error occurred. (Error code: " + std::to_string(failed->second) + ")\n" + extra + "\n";
        exitCode = 1;
        continue;
      }
      if (line.starts_with("AccountImport "))
        out += "The VPN Connection Setting \"" + importedAs + "\" has been imported.\n";
      out += "The command completed successfully.\n\n";
    }
    return out;
  }

  void answer(std::size_t i, int exitCode, std::string out) {
    runner->release(i, FakeReply::exited(exitCode, std::move(out)));
  }
  // Answers a held script run as the automatic answer would.
  void answerScript(std::size_t i) { runner->release(i, scriptReply(calls.at(i)->script)); }

 private:
  FakeReply scriptReply(const std::string& script) const {
    int exitCode = 0;
    auto out = transcript(script, failures, importedAs, extraOnFailure, exitCode);
    return FakeReply::exited(exitCode, std::move(out));
  }
  FakeReply reply(const FakeRun& run) {
    auto call = std::make_shared<Call>();
    call->args = run.args;
    call->options = run.options;
    // Relies on the runner having added this run to its list before it asks for a reply.
    call->run = runner->runs.back();
    for (auto& a : run.args)
      if (a.starts_with("/IN:")) call->script = files->files.at(a.substr(4));
    calls.push_back(call);
    // An account list poll or a probe has no script and so waits for its test to answer, even when
    // hold is false.
    if (!hold && !call->script.empty()) return scriptReply(call->script);
    return FakeReply::hold();
  }
};

// The parts of the driver that the account operations use.
struct Driver {
  Driver(boost::asio::io_context& io, std::shared_ptr<CommandRunner> runner,
         std::shared_ptr<ClientService> client, std::shared_ptr<SecretFiles> secretFiles,
         std::shared_ptr<ClientLogTail> clientLog, Log log, ClientBuildFacts facts)
      : health(client, log),
        queue(io.get_executor(), "/opt/qb/vpnclient", std::move(runner), nullptr, health),
        files(std::move(secretFiles), queue),
        build(std::move(facts), false, log),
        accounts(queue, health, build, files, std::move(clientLog), log) {}

  // Members are built in this order and later ones take earlier ones: the queue needs the health,
  // the files need the queue, and the operations need all four. Reordering them would pass an
  // object on before it is built.
  ClientHealth health;
  VpncmdQueue queue;
  CommandFiles files;
  ClientBuild build;
  AccountOps accounts;
};

// The outcome of a coroutine started in the background.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  // Gives an empty text when no error was raised, so tests look at error as well where success
  // matters.
  std::string message() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Catching by reference also matches types derived from E. A test that needs a plain failure
  // therefore also asserts that it was not a TunnelTimeoutException.
  template <class E>
  bool threw() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

// The quote inside the password makes quoting in the script matter: the secrets test also searches
// for the part before the quote, which would stay readable however the quote is escaped.
const std::string kPassword = "Pa55-w0rd\"x";
const std::string kUser = "alice.jones";
const std::string kProxyPassword = "pr0xy-s3cret";

AccountSpec makeAccount() {
  AccountSpec account;
  account.host = "203.0.113.7";
  account.port = 443;
  account.hub = "VPN";
  account.username = kUser;
  account.password = kPassword;
  account.serverName = "vpn1.example.net";
  return account;
}

class AccountOpsTest : public ::testing::Test {
 protected:
  AccountOpsTest()
      : files(std::make_shared<FakeFiles>()),
        vpncmd(std::make_shared<VpncmdPlayer>(files)),
        client(std::make_shared<FakeClient>()),
        redactor(std::make_shared<Redactor>(ShortNameCase::exact)),
        logDir(fs::path(logRoot.path()) / "logs") {
    ClientBuildFacts facts;
    // Without this feature a connect is refused before its first command, as the refusals test
    // shows.
    facts.serverName = true;
    d = makeDriver(facts);
  }

  // A new driver starts with fresh health, queue, build and account state but shares the fake
  // runner, files and logs, so the calls list goes on growing across drivers.
  std::unique_ptr<Driver> makeDriver(ClientBuildFacts facts) {
    auto logger = std::make_shared<HelperLogger>(
        redactor, [this](const std::string& line) { logs.push_back(line); }, LogLevel::debug);
    return std::make_unique<Driver>(io, vpncmd->runner, client, files,
                                    std::make_shared<ClientLogTail>((logDir / "client_log").string()),
                                    Log(logger), std::move(facts));
  }
  // As after a deletion that proved "QB" gone.
  void markAccountGone() { d->accounts.noteAccountDeleted(true, d->accounts.accountGen()); }

  std::shared_ptr<Outcome> connect(AccountSpec account,
                                   std::optional<std::chrono::nanoseconds> window = std::nullopt) {
    return launch(d->accounts.connectAccount(std::move(account), window));
  }
  std::shared_ptr<Outcome> disconnect(std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                      bool background = false) {
    return launch(d->accounts.disconnectAccount(timeout, background));
  }
  // Moves the operation into the io context and runs whatever can run without time passing. An
  // operation still not done on return is waiting for a held run, a place in the queue or the
  // clock.
  std::shared_ptr<Outcome> launch(boost::asio::awaitable<void> op) {
    auto out = std::make_shared<Outcome>();
    // The handler shares ownership of the outcome, so it may finish after the test's own pointer
    // has gone.
    boost::asio::co_spawn(io, std::move(op), [out](std::exception_ptr e) {
      out->error = e;
      out->done = true;
    });
    qb::testing::settle(io);
    return out;
  }
  // Lets the manual clock pass while it waits, up to 60 s, so with hold set an unanswered poll
  // runs into its own time-out.
  TunnelStatus poll() { return qb::testing::runFor(io, d->accounts.poll(), 60s); }

  void writeLog(const std::string& name, const std::string& text) {
    fs::create_directories(logDir / "client_log");
    // Appends, so lines written before and after a mark share one file, and binary mode keeps line
    // ends and byte offsets as given.
    std::ofstream(logDir / "client_log" / name, std::ios::app | std::ios::binary) << text;
  }
  static std::string failureLine(int code) {
    return "2026-01-01 00:00:01.000 VPN Connection Setting \"QB\": The connection has been either "
           "disconnected or "
           "it failed. Cause: The server ended the session (code " +
           std::to_string(code) + ")\n";
  }
  static std::string accountList(std::string_view status) {
    return kBanner +
           "VPN Connection Setting Name,Status,VPN Server Hostname,Virtual Network Adapter Name\n"
           "QB," +
           std::string(status) + ",203.0.113.7:443 (Direct TCP/IP Connection),VPN\n";
  }
  bool logged(std::string_view text) const {
    return std::any_of(logs.begin(), logs.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  }

  // Declared before the io context so that manual time is in force before the context exists and
  // until after it has gone.
  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  std::shared_ptr<FakeFiles> files;
  std::shared_ptr<VpncmdPlayer> vpncmd;
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<Redactor> redactor;
  std::vector<std::string> logs;
  qb::testing::TempDir logRoot{"qb-account-ops"};
  fs::path logDir;  // made when a test writes a client log
  std::unique_ptr<Driver> d;
};

// ---- connect ----

TEST_F(AccountOpsTest, ConnectCleansUpImportsAndRemovesItsFiles) {
  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done) << done->message();
  ASSERT_FALSE(done->error) << done->message();

  ASSERT_EQ(vpncmd->calls.size(), 2u);
  // The clean-up: "QB" is not known gone yet.
  EXPECT_EQ(vpncmd->calls[0]->script, "AccountDisconnect QB\nAccountDelete QB\n");
  EXPECT_EQ(vpncmd->calls[0]->options.timeout, kVpncmdTimeout);
  // The connect script runs where the setting file is, and names it bare.
  auto& run = *vpncmd->calls[1];
  EXPECT_EQ(run.options.workingDirectory, kPrivate);
  EXPECT_EQ(run.options.timeout, kVpncmdTimeout);
  // Three writes: the clean-up script, the setting file, then the connect script. The clean-up
  // needs no setting file, which is why that one is at index 1.
  ASSERT_EQ(files->written.size(), 3u);
  const auto& accountFile = files->written[1];
  EXPECT_TRUE(accountFile.starts_with("qb-account-") && accountFile.ends_with(".vpn")) << accountFile;
  // The prefix "qb-account-" has 11 characters and ".vpn" has 4, so dropping 15 leaves the stamp
  // that ties the setting file to its script.
  auto stamp = accountFile.substr(11, accountFile.size() - 15);
  EXPECT_EQ(files->written[2], "vpncmd-" + stamp + ".txt");
  EXPECT_NE(run.script.find("AccountImport " + accountFile + "\n"), std::string::npos);
  EXPECT_EQ(run.args.back(), "/IN:" + kPrivate + "/vpncmd-" + stamp + ".txt");
  // Script first, then the setting file; nothing private stays behind.
  ASSERT_GE(files->removed.size(), 3u);
  EXPECT_EQ(files->removed[1], kPrivate + "/vpncmd-" + stamp + ".txt");
  EXPECT_EQ(files->removed[2], kPrivate + "/" + accountFile);
  EXPECT_TRUE(files->files.empty());

  EXPECT_EQ(d->accounts.lastServer(), "203.0.113.7");
  EXPECT_FALSE(d->accounts.accountGone());
  // The generation counts connect scripts that ran; the clean-up before this one did not add to
  // it.
  EXPECT_EQ(d->accounts.accountGen(), 1u);
  // The log names the port but not the host address, which has been masked between these two
  // pieces.
  EXPECT_TRUE(logged("account configured for peer "));
  EXPECT_TRUE(logged(":443, connecting"));
  EXPECT_FALSE(logged("203.0.113.7"));
  EXPECT_FALSE(d->accounts.sizeAsked());
}

TEST_F(AccountOpsTest, CredentialsNeverGoToAPortTheClientDoesNotHold) {
  std::vector<std::string> gateAnswers;
  // The gate returns a reason to refuse, or nothing to let the run start.
  d->queue.setPortGate([&]() -> std::optional<std::string> {
    gateAnswers.push_back("asked");
    return "the management port is not the VPN client's: port 9930 is held by a process of uid 1000";
  });
  // With the setting known gone there is no clean-up, so the first run the gate is asked about is
  // the one that carries the password.
  markAccountGone();
  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(done->threw<TunnelException>());
  EXPECT_EQ(done->message(),
            "the management port is not the VPN client's: port 9930 is held by a process of uid 1000");
  // The script with the password was written but never run, and is gone.
  EXPECT_EQ(gateAnswers.size(), 1u);
  EXPECT_TRUE(vpncmd->calls.empty());
  EXPECT_TRUE(files->files.empty());
  // The client is not trusted with the next command before it is started again.
  EXPECT_TRUE(d->health.needsRestart());

  // The port is the client's again: the same connect runs.
  d->queue.setPortGate([] { return std::optional<std::string>(); });
  auto again = connect(makeAccount());
  ASSERT_TRUE(again->done && !again->error) << again->message();
  // The clean-up first: after the refusal "QB" is not known to be gone.
  EXPECT_EQ(vpncmd->calls.size(), 2u);
}

TEST_F(AccountOpsTest, ConnectAfterAProvenDeletionRunsNoCleanUp) {
  auto gone = disconnect();
  ASSERT_TRUE(gone->done && !gone->error) << gone->message();
  EXPECT_TRUE(d->accounts.accountGone());
  ASSERT_EQ(vpncmd->calls.size(), 1u);

  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done && !done->error) << done->message();
  ASSERT_EQ(vpncmd->calls.size(), 2u);
  // Only the connect script, which still deletes "QB" first itself.
  EXPECT_TRUE(vpncmd->calls[1]->script.starts_with("AccountDisconnect QB\nAccountDelete QB\nAccountImport "));
  EXPECT_FALSE(d->accounts.accountGone());
}

TEST_F(AccountOpsTest, RefusalsComeBeforeAnyCommandInTheirOrder) {
  struct Case {
    bool serverNameFeature;
    std::string serverName;
    bool guardRequired;
    std::string message;
  };
  // Case one fails all three checks, case two the last two (a blank name counts as none) and case
  // three the last alone, so the messages also show which check comes first.
  const std::vector<Case> cases{
      {false, "", false, "tls: the VPN client cannot verify the server name; reinstall or update the app"},
      {true, " \t ", false, "tls: no server name to verify for this server; update the app"},
      {true, "vpn1.example.net", false,
       "the VPN client cannot protect its management port; reinstall or update the app"},
  };
  for (const auto& c : cases) {
    ClientBuildFacts facts;
    facts.serverName = c.serverNameFeature;
    facts.guardRequired = c.guardRequired;
    // A fresh driver does not know "QB" to be gone, so a connect that got past the checks would
    // have started a clean-up run; the empty call list rules that out.
    auto fresh = makeDriver(facts);
    auto account = makeAccount();
    account.serverName = c.serverName;
    auto out = launch(fresh->accounts.connectAccount(account, std::nullopt));
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(out->threw<ClientRefusedException>()) << c.message;
    EXPECT_EQ(out->message(), c.message);
  }
  EXPECT_TRUE(vpncmd->calls.empty());
  EXPECT_TRUE(files->written.empty());
}

TEST_F(AccountOpsTest, WindowCutsTheScriptTimeOutAndEndsTheStep) {
  markAccountGone();
  vpncmd->hold = true;
  // The run's limit is the smaller of what is left of the window and the 20 s of kVpncmdTimeout,
  // here 10 s.
  auto done = connect(makeAccount(), 10s);
  ASSERT_EQ(vpncmd->calls.size(), 1u);
  EXPECT_EQ(vpncmd->calls[0]->options.timeout, 10s);
  qb::testing::advance(io, 10s);
  qb::testing::settle(io);
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(done->threw<TunnelTimeoutException>());
  EXPECT_EQ(done->message(), "vpncmd did not finish the account in time (killed)");
  EXPECT_TRUE(files->files.empty());
  // The cut run's time-out is the caller's window, not a hung client.
  EXPECT_FALSE(d->health.hung());

  // A window already spent raises before anything is written.
  files->written.clear();
  auto late = connect(makeAccount(), 0s);
  ASSERT_TRUE(late->done);
  EXPECT_TRUE(late->threw<TunnelTimeoutException>());
  EXPECT_EQ(late->message(), "the account step ran out of its window");
  EXPECT_TRUE(files->written.empty());
}

TEST_F(AccountOpsTest, FullTimeOutMarksTheClientHung) {
  markAccountGone();
  vpncmd->hold = true;
  auto done = connect(makeAccount());
  ASSERT_EQ(vpncmd->calls.size(), 1u);
  // With no window the run has its full 20 s, so its end is taken as the client's silence and not
  // as the caller's limit.
  qb::testing::advance(io, 20s);
  qb::testing::settle(io);
  EXPECT_TRUE(d->health.needsRestart());
  EXPECT_TRUE(d->health.hung());
  // No deletion against the hung client: it would only wait out another 20 s.
  // The setting stays possibly present for the next connect's clean-up.
  ASSERT_TRUE(done->done);
  EXPECT_FALSE(done->threw<TunnelTimeoutException>());
  EXPECT_EQ(done->message(), "vpncmd gave no result");
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  EXPECT_FALSE(d->accounts.accountGone());
  EXPECT_FALSE(logged("could not delete the failed connection setting QB"));
  EXPECT_TRUE(files->files.empty());

  // Clears both marks by hand, as nothing in this test restarts the client.
  d->health.clearRestartNeeded();
  d->health.clearHung();
  vpncmd->hold = false;
  auto next = connect(makeAccount());
  ASSERT_TRUE(next->done && !next->error) << next->message();
  // The timed-out connect is run 0, its successor's clean-up run 1 and its successor's script run
  // 2.
  ASSERT_EQ(vpncmd->calls.size(), 3u);
  EXPECT_EQ(vpncmd->calls[1]->script, "AccountDisconnect QB\nAccountDelete QB\n");
}

TEST_F(AccountOpsTest, CleanUpCutByTheQueueEndsTheWindowInsteadOfMarkingTheClientHung) {
  // A 22 s window whose clean-up waits 3 s behind a poll starts with 19 s
  // left: its time-out is the window's end, not a hung client.
  vpncmd->hold = true;
  // The lambda takes the operations as a parameter because the closure is a temporary: the
  // coroutine outlives it, so a capture would dangle, while parameters live in the coroutine's
  // frame.
  auto polled = launch([](AccountOps& b) -> boost::asio::awaitable<void> { co_await b.poll(); }(d->accounts));
  ASSERT_EQ(vpncmd->calls.size(), 1u);
  auto done = connect(makeAccount(), 22s);
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  // The window keeps running in the queue: 22 s less 3 s leaves 19 s, below the full 20 s, and the
  // clean-up gets that as its limit.
  qb::testing::advance(io, 3s);
  vpncmd->answer(0, 0, accountList("Connected"));
  qb::testing::settle(io);
  ASSERT_TRUE(polled->done && !polled->error) << polled->message();
  ASSERT_EQ(vpncmd->calls.size(), 2u);
  EXPECT_EQ(vpncmd->calls[1]->script, "AccountDisconnect QB\nAccountDelete QB\n");
  EXPECT_EQ(vpncmd->calls[1]->options.timeout, 19s);
  qb::testing::advance(io, 19s);
  qb::testing::settle(io);
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(done->threw<TunnelTimeoutException>());
  EXPECT_EQ(done->message(), "vpncmd did not finish the account in time (killed)");
  EXPECT_FALSE(d->health.hung());
  EXPECT_FALSE(d->health.needsRestart());
  EXPECT_EQ(vpncmd->calls.size(), 2u);

  // The same clean-up with its full 20 s is a client that did not answer.
  d->health.clearHung();
  // Of this 30 s window a run may use 20 s at most, so the limit that passes is the client's own.
  auto full = connect(makeAccount(), 30s);
  ASSERT_EQ(vpncmd->calls.size(), 3u);
  EXPECT_EQ(vpncmd->calls[2]->options.timeout, 20s);
  qb::testing::advance(io, 20s);
  qb::testing::settle(io);
  ASSERT_TRUE(full->done);
  EXPECT_FALSE(full->threw<TunnelTimeoutException>());
  EXPECT_EQ(full->message(), "vpnclient did not answer the account cleanup");
  EXPECT_TRUE(d->health.hung());
  EXPECT_TRUE(d->health.needsRestart());

  // A cut run of a client that has gone marks it for a restart, still as the
  // window's end.
  d->health.clearHung();
  d->health.clearRestartNeeded();
  auto gone = connect(makeAccount(), 12s);
  ASSERT_EQ(vpncmd->calls.size(), 4u);
  // The client goes while the run is held, so once the run has been cut the client is found dead.
  client->alive = false;
  qb::testing::advance(io, 12s);
  qb::testing::settle(io);
  ASSERT_TRUE(gone->done);
  EXPECT_EQ(gone->message(), "vpncmd did not finish the account in time (killed)");
  EXPECT_TRUE(d->health.needsRestart());
  EXPECT_FALSE(d->health.hung());
  EXPECT_TRUE(logged("vpnclient is not running any more"));
  EXPECT_TRUE(files->files.empty());
}

TEST_F(AccountOpsTest, FailedCertificateCheckStepDeletesTheSettingBeforeRaising) {
  markAccountGone();
  // The fake plays the rest of the script in spite of this error, so the setting has been imported
  // and needs a deletion of its own.
  vpncmd->failures["AccountServerCertEnable QB"] = 1;
  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(done->threw<TunnelException>());
  EXPECT_FALSE(done->threw<TunnelTimeoutException>());
  EXPECT_EQ(done->message(), "AccountServerCertEnable QB: Error occurred. (Error code: 1)");
  ASSERT_EQ(vpncmd->calls.size(), 2u);
  EXPECT_EQ(vpncmd->calls[1]->script, "AccountDisconnect QB\nAccountDelete QB\n");
  EXPECT_TRUE(d->accounts.accountGone());
  EXPECT_TRUE(files->files.empty());

  // A deletion that fails too is logged; the connect's own failure is raised.
  markAccountGone();
  vpncmd->hold = true;
  auto again = connect(makeAccount());
  // Runs 0 and 1 belong to the connect above, so this connect is run 2 and its deletion run 3.
  vpncmd->answerScript(2);
  qb::testing::settle(io);
  ASSERT_EQ(vpncmd->calls.size(), 4u);
  EXPECT_FALSE(again->done);
  // Set after the connect script was answered, because that script has an AccountDelete QB line
  // too; set earlier, it would fail there as well.
  vpncmd->failures["AccountDelete QB"] = 1;
  vpncmd->answerScript(3);
  qb::testing::settle(io);
  ASSERT_TRUE(again->done);
  EXPECT_EQ(again->message(), "AccountServerCertEnable QB: Error occurred. (Error code: 1)");
  EXPECT_TRUE(logged("could not delete the failed connection setting QB"));
  EXPECT_FALSE(d->accounts.accountGone());
}

TEST_F(AccountOpsTest, FailedStepsNeverShowTheSecrets) {
  markAccountGone();
  auto account = makeAccount();
  account.proxy = ProxyConfig("198.51.100.9", 3128, "proxy-user-77", kProxyPassword);
  // Failures are matched by whole line, so the test builds the same script to learn the exact
  // lines that carry the passwords. The setting file's name is free here, since neither line is
  // the import.
  auto script = buildConnectScript(account, "a.vpn");
  auto passwordLine = std::find_if(script.begin(), script.end(), [](auto& l) {
                        return l.text.starts_with("AccountPasswordSet ");
                      })->text;
  auto proxyLine = std::find_if(script.begin(), script.end(), [](auto& l) {
                     return l.text.starts_with("AccountProxyHttp ");
                   })->text;
  vpncmd->failures[passwordLine] = 2;
  vpncmd->failures[proxyLine] = 2;
  // Puts the secrets into the output after each error, where an error text copied from vpncmd
  // would carry them along.
  vpncmd->extraOnFailure = "echo " + kPassword + " " + kProxyPassword + " proxy-user-77 " + kUser;
  auto done = connect(account);
  ASSERT_TRUE(done->done);
  auto message = done->message();
  EXPECT_NE(message.find("AccountPasswordSet QB"), std::string::npos) << message;
  EXPECT_NE(message.find("AccountProxyHttp QB"), std::string::npos) << message;
  for (const auto& secret :
       {kPassword, kProxyPassword, std::string("proxy-user-77"), std::string("Pa55-w0rd")})
    EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in " << message;
  // The logs are searched for the account's user name too, which the message check leaves out.
  for (const auto& line : logs)
    for (const auto& secret : {kPassword, kProxyPassword, kUser})
      EXPECT_EQ(line.find(secret), std::string::npos);
}

TEST_F(AccountOpsTest, AdapterNotRunningIsItsOwnFailure) {
  markAccountGone();
  // Error 44 on this one command gets a message of its own instead of the usual command and error
  // text.
  vpncmd->failures["AccountConnect QB"] = 44;
  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done);
  EXPECT_EQ(done->message(), "the VPN adapter is not running");
  EXPECT_TRUE(logged("AccountConnect refused: the virtual adapter is not running"));
  EXPECT_TRUE(isAccountGuardError(done->message()));
}

TEST_F(AccountOpsTest, AccountGuardErrorsAreExactlyTheCleanUpMessages) {
  for (std::string_view m :
       {"the VPN adapter is not running",
        "internal: the VPN client keeps an old connection setting that cannot be deleted",
        "internal: the VPN client kept an old connection setting",
        "vpnclient did not answer the account cleanup", "stopped during the account cleanup"})
    EXPECT_TRUE(isAccountGuardError(m)) << m;
  // Near misses: a final full stop or another capital is enough to fail, so the match is on the
  // whole text and case counts.
  for (std::string_view m : {"", "the VPN adapter is not running.", "vpncmd gave no result",
                             "the account step ran out of its window", "Stopped during the account cleanup"})
    EXPECT_FALSE(isAccountGuardError(m)) << m;
}

TEST_F(AccountOpsTest, ImportUnderAnotherNameDeletesBothAndStops) {
  markAccountGone();
  // Stands for a client that still had "QB" and stored the import beside it under a new name.
  vpncmd->importedAs = "QB (1)";
  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done);
  EXPECT_EQ(done->message(), "internal: the VPN client kept an old connection setting");
  EXPECT_TRUE(isAccountGuardError(done->message()));
  EXPECT_TRUE(logged("connection setting QB was still there (import: QB (1)); connect stopped"));
  ASSERT_EQ(vpncmd->calls.size(), 2u);
  EXPECT_EQ(
      vpncmd->calls[1]->script,
      "AccountDisconnect QB\nAccountDelete QB\nAccountDisconnect \"QB (1)\"\nAccountDelete \"QB (1)\"\n");
  // The deletion proved "QB" gone, which also clears the strays.
  EXPECT_TRUE(d->accounts.strayNames().empty());
  EXPECT_TRUE(d->accounts.accountGone());

  // When that deletion fails, the stray is remembered for the next clean-up.
  markAccountGone();
  // This also fails the AccountDelete line in the connect script, yet the error raised is still
  // the one about the kept setting.
  vpncmd->failures["AccountDelete QB"] = 1;
  auto again = connect(makeAccount());
  ASSERT_TRUE(again->done);
  EXPECT_EQ(again->message(), "internal: the VPN client kept an old connection setting");
  EXPECT_EQ(d->accounts.strayNames(), std::vector<std::string>{"QB (1)"});
}

TEST_F(AccountOpsTest, CleanUpGivesUpAfterTwoTries) {
  vpncmd->failures["AccountDelete QB"] = 1;
  auto done = connect(makeAccount());
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  EXPECT_FALSE(done->done);
  // The second try comes 500 ms after the first.
  qb::testing::advance(io, 499ms);
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  // 499 ms and 1 ms make up the 500 ms pause; the second try starts exactly at its end.
  qb::testing::advance(io, 1ms);
  ASSERT_TRUE(done->done);
  EXPECT_EQ(vpncmd->calls.size(), 2u);
  EXPECT_EQ(done->message(),
            "internal: the VPN client keeps an old connection setting that cannot be deleted");
  EXPECT_TRUE(logged("connection setting QB could not be deleted"));
  EXPECT_EQ(d->accounts.accountGen(), 0u);  // no connect script ran

  // A clean-up run without the client's answer.
  vpncmd->hold = true;
  auto silent = connect(makeAccount());
  // Without the banner this counts as no answer at all, and the connect ends at once instead of
  // trying again after the pause.
  vpncmd->answer(2, 1, "vpncmd: connect failed\n");
  qb::testing::settle(io);
  ASSERT_TRUE(silent->done);
  EXPECT_EQ(silent->message(), "vpnclient did not answer the account cleanup");
}

TEST_F(AccountOpsTest, InterruptDuringTheCleanUpStopsTheConnect) {
  vpncmd->hold = true;
  auto done = connect(makeAccount());
  ASSERT_EQ(vpncmd->calls.size(), 1u);
  // The interrupt ends the clean-up with its own message and stops the connect there: no second
  // try and no import follows.
  d->queue.interrupt();
  qb::testing::settle(io);
  ASSERT_TRUE(done->done);
  EXPECT_EQ(done->message(), "stopped during the account cleanup");
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  EXPECT_TRUE(files->files.empty());
}

TEST_F(AccountOpsTest, SizeStepOutcomes) {
  struct Case {
    std::optional<int> failure;
    bool asked;
    bool sizeNegOk;
    std::string log;
  };
  // Error 33 says the client lacks the command, so the build's flag goes off and later connects do
  // not ask. Error 29 costs this connection its request and leaves the flag on. In neither case
  // does the connect fail.
  const std::vector<Case> cases{
      {std::nullopt, true, true, "negotiated sizes asked: QbSizeOption(auto, tun 1400, seeds 0/0)"},
      {33, false, false,
       "negotiated sizes: this vpnclient cannot (AccountQbSizeSet 33); not asked again until the helper "
       "restarts"},
      {29, false, true,
       "negotiated sizes: AccountQbSizeSet failed (Error occurred. (Error code: 29)); this "
       "connection does not ask"},
  };
  auto account = makeAccount().withQbSize(QbSizeOption(true, 1400));
  for (const auto& c : cases) {
    ClientBuildFacts facts;
    facts.serverName = true;
    facts.sizeNegotiation = true;
    // Case 33 switches the feature off for its driver, so each case gets a new one; otherwise the
    // 29 case would not ask at all.
    d = makeDriver(facts);
    markAccountGone();
    vpncmd->failures.clear();
    if (c.failure) vpncmd->failures[account.sizeOption->command()] = *c.failure;
    auto done = connect(account);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error) << done->message();  // the size step may fail
    EXPECT_EQ(d->accounts.sizeAsked(), c.asked);
    EXPECT_EQ(d->build.sizeNegotiation(), c.sizeNegOk);
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
}

TEST_F(AccountOpsTest, ConnectWaitsForARunningDisconnect) {
  vpncmd->hold = true;
  auto bye = disconnect();
  ASSERT_EQ(vpncmd->calls.size(), 1u);
  EXPECT_EQ(d->accounts.disconnectsRunning(), 1);
  auto done = connect(makeAccount());
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  // Turned off before the answer so that the connect, which goes on as soon as the disconnect
  // ends, has its script answered by itself.
  vpncmd->hold = false;
  vpncmd->answerScript(0);
  qb::testing::settle(io);
  ASSERT_TRUE(bye->done && !bye->error) << bye->message();
  EXPECT_EQ(d->accounts.disconnectsRunning(), 0);
  ASSERT_TRUE(done->done) << done->message();
  EXPECT_FALSE(done->error) << done->message();
  // The disconnect proved "QB" gone: the connect ran its script only.
  ASSERT_EQ(vpncmd->calls.size(), 2u);
  EXPECT_TRUE(vpncmd->calls[1]->script.find("AccountImport ") != std::string::npos);

  // The wait is bounded by the connect's window.
  vpncmd->hold = true;
  // This disconnect stays unanswered, so the connect spends its 4 s waiting for it; the third run
  // is the disconnect's, and the connect starts none.
  auto stuck = disconnect();
  auto bounded = connect(makeAccount(), 4s);
  qb::testing::advance(io, 4s);
  qb::testing::settle(io);
  ASSERT_TRUE(bounded->done);
  EXPECT_EQ(bounded->message(), "the account step ran out of its window");
  EXPECT_FALSE(stuck->done);
  EXPECT_EQ(vpncmd->calls.size(), 3u);
}

// ---- disconnect ----

TEST_F(AccountOpsTest, DisconnectWithoutAClientRunsNothing) {
  client->alive = false;
  // With no live client there is nothing to disconnect, and the call succeeds without writing a
  // script. A client marked for restart is treated the same below.
  auto done = disconnect(5s);
  ASSERT_TRUE(done->done && !done->error);
  EXPECT_TRUE(vpncmd->calls.empty());
  EXPECT_TRUE(files->written.empty());
  EXPECT_EQ(d->accounts.disconnectsRunning(), 0);

  client->alive = true;
  d->health.markRestartNeeded();
  done = disconnect();
  EXPECT_TRUE(done->done && !done->error);
  EXPECT_TRUE(vpncmd->calls.empty());
}

TEST_F(AccountOpsTest, BackgroundDisconnectQueuesBehindAConnectAForegroundOneCancelsIt) {
  markAccountGone();
  vpncmd->hold = true;
  auto connecting = connect(makeAccount());
  ASSERT_EQ(vpncmd->calls.size(), 1u);
  // The second argument makes this a background disconnect: it waits its turn, and the connect
  // ahead of it keeps running.
  auto behind = disconnect(8s, true);
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  vpncmd->answerScript(0);
  qb::testing::settle(io);
  ASSERT_TRUE(connecting->done && !connecting->error) << connecting->message();
  ASSERT_EQ(vpncmd->calls.size(), 2u);
  EXPECT_EQ(vpncmd->calls[1]->script, "AccountDisconnect QB\nAccountDelete QB\n");
  EXPECT_EQ(vpncmd->calls[1]->options.timeout, 8s);
  vpncmd->answerScript(1);
  qb::testing::settle(io);
  ASSERT_TRUE(behind->done && !behind->error) << behind->message();
  EXPECT_TRUE(d->accounts.accountGone());

  // A foreground disconnect kills the running connect and goes first.
  auto cut = connect(makeAccount());
  ASSERT_EQ(vpncmd->calls.size(), 3u);
  // The running connect is cancelled within this call, before any time passes, and the 30 s asked
  // for are cut to 20 s.
  auto now = disconnect(30s);
  ASSERT_EQ(vpncmd->calls.size(), 4u);
  EXPECT_TRUE(vpncmd->calls[2]->result() && vpncmd->calls[2]->result()->cancelled);
  EXPECT_EQ(vpncmd->calls[3]->script, "AccountDisconnect QB\nAccountDelete QB\n");
  EXPECT_EQ(vpncmd->calls[3]->options.timeout, 20s);
  vpncmd->answerScript(3);
  qb::testing::settle(io);
  ASSERT_TRUE(now->done && !now->error) << now->message();
  // The cut connect leaves the setting to the disconnect that cut it: no
  // deletion of its own.
  ASSERT_TRUE(cut->done);
  EXPECT_TRUE(cut->threw<TunnelException>());
  EXPECT_FALSE(cut->threw<TunnelTimeoutException>());
  EXPECT_EQ(cut->message(), "vpncmd gave no result");
  EXPECT_EQ(vpncmd->calls.size(), 4u);
  EXPECT_TRUE(d->accounts.accountGone());
  EXPECT_TRUE(files->files.empty());
}

TEST_F(AccountOpsTest, DisconnectOutcomes) {
  vpncmd->hold = true;
  // No client answer.
  auto refused = disconnect();
  vpncmd->answer(0, 1, "vpncmd: cannot connect\n");
  qb::testing::settle(io);
  ASSERT_TRUE(refused->done);
  EXPECT_EQ(refused->message(), "the account could not be disconnected");

  // Timed out while the client still runs.
  d->health.clearRestartNeeded();
  auto slow = disconnect(3s);
  EXPECT_EQ(vpncmd->calls[1]->options.timeout, 3s);
  qb::testing::advance(io, 3s);
  qb::testing::settle(io);
  qb::testing::runFor(io, rt::sleepFor(7s), 10s);
  ASSERT_TRUE(slow->done);
  EXPECT_EQ(slow->message(), "the account could not be disconnected");
  EXPECT_FALSE(d->accounts.accountGone());

  // A deletion that started before the last connect ran keeps its setting present.
  d->health.clearRestartNeeded();
  vpncmd->hold = false;
  auto connected = connect(makeAccount());
  ASSERT_TRUE(connected->done && !connected->error) << connected->message();
  vpncmd->hold = true;
  d->accounts.noteAccountDeleted(true, d->accounts.accountGen() - 1);
  EXPECT_FALSE(d->accounts.accountGone());

  // Writing the script fails: the reserved place is given back.
  files->failWrites = true;
  auto broken = disconnect(std::nullopt, true);
  ASSERT_TRUE(broken->done);
  EXPECT_EQ(broken->message(), "disk full");
  files->failWrites = false;
  // Had the failed call kept its place in the queue, this one would wait behind it and there would
  // be no new run to answer.
  auto after = disconnect();
  auto calls = vpncmd->calls.size();
  vpncmd->answerScript(calls - 1);
  qb::testing::settle(io);
  EXPECT_TRUE(after->done && !after->error) << after->message();
  EXPECT_TRUE(d->accounts.accountGone());
}

// ---- poll ----

TEST_F(AccountOpsTest, PollReadsTheAccountList) {
  vpncmd->hold = true;
  struct Case {
    std::string status;
    TunnelPhase phase;
    bool answered;
  };
  // Negotiating shares the connecting phase and differs from Connecting through answered alone.
  for (const auto& c : std::vector<Case>{{"Connected", TunnelPhase::connected, false},
                                         {"Connecting", TunnelPhase::connecting, false},
                                         {"Negotiating", TunnelPhase::connecting, true}}) {
    // launch() takes operations without a result, so polls are started by hand and their status
    // kept in a shared optional, empty until the poll ends.
    auto status = std::make_shared<std::optional<TunnelStatus>>();
    boost::asio::co_spawn(io, d->accounts.poll(),
                          [status](std::exception_ptr, TunnelStatus s) { *status = s; });
    qb::testing::settle(io);
    auto& call = *vpncmd->calls.back();
    EXPECT_EQ(call.args, vpncmdCsvArgs({"AccountList"}));
    EXPECT_EQ(call.options.timeout, kVpncmdStatusTimeout);
    vpncmd->answer(vpncmd->calls.size() - 1, 0, accountList(c.status));
    qb::testing::settle(io);
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->phase, c.phase) << c.status;
    EXPECT_EQ((*status)->answered, c.answered) << c.status;
    EXPECT_TRUE((*status)->clientAlive);
    EXPECT_FALSE((*status)->failure);
  }
  EXPECT_FALSE(logged("does not answer in English"));
  EXPECT_FALSE(d->accounts.lastEndHint());
}

TEST_F(AccountOpsTest, PollTimeOutsKeepThePhaseTwiceThenMarkTheClientHung) {
  vpncmd->hold = true;
  auto pollAnswered = [&](int exitCode, std::string out) {
    auto status = std::make_shared<std::optional<TunnelStatus>>();
    boost::asio::co_spawn(io, d->accounts.poll(),
                          [status](std::exception_ptr, TunnelStatus s) { *status = s; });
    qb::testing::settle(io);
    vpncmd->answer(vpncmd->calls.size() - 1, exitCode, std::move(out));
    qb::testing::settle(io);
    return **status;
  };
  EXPECT_EQ(pollAnswered(0, accountList("Connected")).phase, TunnelPhase::connected);
  // Two time-outs in a row keep the last known phase, with the client still counted as alive; the
  // third answers offline and asks for a restart.
  for (int i = 1; i <= 2; ++i) {
    auto s = poll();
    EXPECT_EQ(s, (TunnelStatus{TunnelPhase::connected, std::nullopt, true, false, false, std::nullopt})) << i;
    EXPECT_FALSE(d->health.needsRestart());
  }
  auto third = poll();
  EXPECT_EQ(third.phase, TunnelPhase::offline);
  EXPECT_FALSE(third.clientAlive);
  EXPECT_TRUE(third.hung);
  EXPECT_TRUE(d->health.needsRestart());
  EXPECT_TRUE(d->health.hung());
  ASSERT_TRUE(d->accounts.lastEndHint());
  EXPECT_EQ(*d->accounts.lastEndHint(), (TunnelEndHint{1, std::nullopt, false, true}));

  // Without a known phase a time-out answers offline (and leaves a hint).
  d->health.clearRestartNeeded();
  // The hung answer above has dropped the remembered phase, so there is nothing to keep and one
  // time-out is enough for offline. The client still counts as alive.
  auto first = poll();
  EXPECT_EQ(first.phase, TunnelPhase::offline);
  EXPECT_TRUE(first.clientAlive);
  EXPECT_EQ(d->accounts.lastEndHint()->seq, 2);

  // A failed run marks the client for restart at once.
  auto failed = pollAnswered(1, "vpncmd: error\n");
  EXPECT_EQ(failed, (TunnelStatus{TunnelPhase::offline, std::nullopt, false, false, false, std::nullopt}));
  EXPECT_TRUE(d->health.needsRestart());
  EXPECT_FALSE(d->health.hung());
}

TEST_F(AccountOpsTest, OfflineAnswersLeaveConsecutiveEndHints) {
  client->alive = false;
  // A dead client is answered without a command. This first offline answer has no cause to give,
  // as the log folder does not exist yet.
  auto a = poll();
  EXPECT_FALSE(a.clientAlive);
  EXPECT_TRUE(vpncmd->calls.empty());
  EXPECT_TRUE(d->health.needsRestart());
  writeLog("client_20260101.log", failureLine(9));
  // This second offline answer gets hint number 2 and takes its code, 9, from the line just
  // written to the log.
  auto b = poll();
  ASSERT_TRUE(b.failure);
  EXPECT_EQ(b.failure->code, 9);
  EXPECT_EQ(*d->accounts.lastEndHint(), (TunnelEndHint{2, 9, false, false}));
}

TEST_F(AccountOpsTest, ServerEndedSessionStaysOfflineUntilTheNextConnect) {
  vpncmd->hold = true;
  writeLog("client_20260101.log", "old line\n" + failureLine(150));
  d->accounts.clientLog().mark();  // what was there before the connect does not count
  writeLog("client_20260101.log", failureLine(150));
  auto status = std::make_shared<std::optional<TunnelStatus>>();
  boost::asio::co_spawn(io, d->accounts.poll(),
                        [status](std::exception_ptr, TunnelStatus s) { *status = s; });
  qb::testing::settle(io);
  // The client itself reports Retrying; the offline answer and its code 150 come from the failure
  // line logged after the mark.
  vpncmd->answer(0, 0, accountList("Retrying"));
  qb::testing::settle(io);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->phase, TunnelPhase::offline);
  ASSERT_TRUE((*status)->failure);
  EXPECT_EQ((*status)->failure->code, 150);
  EXPECT_EQ(d->accounts.lastEndHint()->code, 150);

  // Later polls answer the same without a command, and leave no new hint.
  for (int i = 0; i < 3; ++i) {
    auto s = poll();
    EXPECT_EQ(s.phase, TunnelPhase::offline);
    EXPECT_EQ(s.failure->code, 150);
  }
  EXPECT_EQ(vpncmd->calls.size(), 1u);
  EXPECT_EQ(d->accounts.lastEndHint()->seq, 1);

  // The next connect marks the log afresh and forgets it.
  vpncmd->hold = false;
  markAccountGone();
  // This connect marks the log behind the old failure line; without a new mark that line would end
  // the new session at its first poll too.
  auto done = connect(makeAccount());
  ASSERT_TRUE(done->done && !done->error) << done->message();
  vpncmd->hold = true;
  auto next = std::make_shared<std::optional<TunnelStatus>>();
  boost::asio::co_spawn(io, d->accounts.poll(), [next](std::exception_ptr, TunnelStatus s) { *next = s; });
  qb::testing::settle(io);
  vpncmd->answer(vpncmd->calls.size() - 1, 0, accountList("Connecting"));
  qb::testing::settle(io);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->phase, TunnelPhase::connecting);
}

TEST_F(AccountOpsTest, NonEnglishAnswerWarnsOnce) {
  vpncmd->hold = true;
  // Both polls use one driver, whose memory of the warning is what keeps it from being logged
  // again.
  for (int i = 0; i < 2; ++i) {
    auto status = std::make_shared<std::optional<TunnelStatus>>();
    boost::asio::co_spawn(io, d->accounts.poll(),
                          [status](std::exception_ptr, TunnelStatus s) { *status = s; });
    qb::testing::settle(io);
    vpncmd->answer(vpncmd->calls.size() - 1, 0, kBanner + "Nom,Statut\nQB,Connected\n");
    qb::testing::settle(io);
  }
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](auto& l) {
                            return l.find(
                                       "vpncmd does not answer in English (lang.config): session states and "
                                       "grants may read as unknown") != std::string::npos;
                          }),
            1);
}

// ---- session facts and size probe ----

TEST_F(AccountOpsTest, SizeProbeAnswers) {
  client->alive = false;
  // 37 is the answer for a client that is not alive, given without asking vpncmd.
  EXPECT_EQ(qb::testing::runFor(io, d->accounts.qbSizeProbe(), 10s), 37);
  EXPECT_TRUE(vpncmd->calls.empty());
  EXPECT_FALSE(qb::testing::runFor(io, d->accounts.sessionInfo(), 10s));
  EXPECT_TRUE(vpncmd->calls.empty());

  client->alive = true;
  vpncmd->hold = true;
  struct Case {
    int exitCode;
    std::string out;
    bool timeOut;
    int expected;
  };
  // An error number in the output comes first: exit code 1 with "Error code: 33" gives 33. Without
  // one the exit code is the answer, so 3 stays 3, and a time-out gives -1.
  const std::vector<Case> cases{
      {0, kBanner, false, 0},
      {1, kBanner + "Error occurred. (Error code: 33)\n", false, 33},
      {1, kBanner + "Error occurred. (Error code: 29)\n", false, 29},
      {3, "no number here\n", false, 3},
      {0, "", true, -1},
  };
  for (const auto& c : cases) {
    ClientBuildFacts facts;
    facts.serverName = true;
    facts.sizeNegotiation = true;
    d = makeDriver(facts);
    auto answer = std::make_shared<std::optional<int>>();
    boost::asio::co_spawn(io, d->accounts.qbSizeProbe(),
                          [answer](std::exception_ptr, int n) { *answer = n; });
    qb::testing::settle(io);
    EXPECT_EQ(vpncmd->calls.back()->args, vpncmdCsvArgs({"AccountQbSizeProbe", "QB"}));
    EXPECT_EQ(vpncmd->calls.back()->options.timeout, 6s);
    if (c.timeOut)
      qb::testing::advance(io, 6s);
    else
      vpncmd->answer(vpncmd->calls.size() - 1, c.exitCode, c.out);
    qb::testing::settle(io);
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, c.expected) << c.out;
    // Of these answers 33 alone turns the feature off; 29, an exit code without a number and a
    // time-out leave it on.
    EXPECT_EQ(d->build.sizeNegotiation(), c.expected != 33);
  }
}

TEST_F(AccountOpsTest, SessionInfoOnlyFromAnAnsweredRun) {
  vpncmd->hold = true;
  // The outer optional tells whether the coroutine has finished, the inner one whether it had
  // session facts to give.
  auto info = std::make_shared<std::optional<std::optional<SessionInfo>>>();
  boost::asio::co_spawn(io, d->accounts.sessionInfo(),
                        [info](std::exception_ptr, std::optional<SessionInfo> s) { *info = s; });
  qb::testing::settle(io);
  EXPECT_EQ(vpncmd->calls.back()->args, vpncmdCsvArgs({"AccountStatusGet", "QB"}));
  // The banner shows that the client was reached, but the command failed, so the inner optional
  // stays empty and nothing is made up from the error text.
  vpncmd->answer(0, 1, kBanner + "Error occurred. (Error code: 36)\n");
  qb::testing::settle(io);
  ASSERT_TRUE(info->has_value());
  EXPECT_FALSE(**info);
}

// ---- client log ----

class ClientLogTailTest : public ::testing::Test {
 protected:
  // The log folder does not exist until a test writes into it.
  qb::testing::TempDir root{"qb-log-tail"};
  // Built from root, so it has to be declared after it.
  fs::path dir = fs::path(root.path()) / "client_log";
  void append(const std::string& name, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::app | std::ios::binary) << text;
  }
};

TEST_F(ClientLogTailTest, ReadsEverythingSinceTheMarkAcrossFiles) {
  ClientLogTail tail(dir.string());
  // A mark taken with no folder present has no position, so whatever appears later counts as new
  // from its first byte.
  tail.mark();  // no directory yet
  EXPECT_FALSE(tail.markedPath());
  EXPECT_TRUE(tail.newLines().empty());

  append("client_20260101.log", "a1\na2\n");
  // Text is split at line feeds, so a final newline leaves an empty last entry; a file that ends
  // without one, as b3 below, does not.
  EXPECT_EQ(tail.newLines(), (std::vector<std::string>{"a1", "a2", ""}));

  append("client_20260102.log", "b1\r\n");
  tail.mark();
  EXPECT_EQ(tail.markedPath(), (dir / "client_20260102.log").string());
  // The text b1 with its carriage return and line feed is 4 bytes. The offset counts bytes, and
  // the carriage return stays in the lines returned, as b2 shows below.
  EXPECT_EQ(tail.markedOffset(), 4u);
  EXPECT_TRUE(tail.newLines().empty());

  append("client_20260101.log", "late\n");  // sorts before the mark: skipped
  append("client_20260102.log", "b2\r\nb3");
  append("client_20260103.log", "c1\n");
  // Three entries that must be skipped: a name without .log, a folder with it, and a link.
  // Following the link would give c1 a second time.
  append("notes.txt", "x\n");
  fs::create_directories(dir / "sub.log");
  fs::create_symlink(dir / "client_20260103.log", dir / "client_20260104.log");
  const std::vector<std::string> expected{"b2\r", "b3", "c1", ""};
  EXPECT_EQ(tail.newLines(), expected);
  EXPECT_EQ(tail.newLines(), expected);  // the mark does not move

  // A marked file that shrank gives nothing; later files still count.
  fs::resize_file(dir / "client_20260102.log", 2);
  EXPECT_EQ(tail.newLines(), (std::vector<std::string>{"c1", ""}));
  // A marked file that is gone: the later ones are read from their start.
  fs::remove(dir / "client_20260102.log");
  EXPECT_EQ(tail.newLines(), (std::vector<std::string>{"c1", ""}));
}

}  // namespace
}  // namespace qb::helper

namespace qb::helper {
namespace {

// A one-letter password masks nothing of the client's answers: the "Error
// code: 36" of a delete of a missing setting still proves it gone, and a
// later connect with another password goes ahead.
TEST_F(AccountOpsTest, AOneLetterPasswordDoesNotHideTheClientsErrorCodes) {
  // Stays set for the whole test, so the clean-up, both connect scripts and the disconnect all
  // meet this error and must take it as success.
  vpncmd->failures["AccountDelete QB"] = 36;
  auto account = makeAccount();
  account.password = "e";
  auto first = connect(account);
  ASSERT_TRUE(first->done && !first->error) << first->message();
  auto gone = disconnect();
  ASSERT_TRUE(gone->done && !gone->error) << gone->message();
  EXPECT_TRUE(d->accounts.accountGone());
  auto second = connect(makeAccount());
  ASSERT_TRUE(second->done && !second->error) << second->message();
  // Masking the letter e would turn "code" into this text, so finding it would show that the
  // password had been masked inside the client's answers.
  for (const auto& line : logs) EXPECT_EQ(line.find("cod********"), std::string::npos) << line;
}

// A poll the port gate refuses never reached the client: it is no sign of a
// dead client. The session keeps its phase, the holder is named once, and
// the next poll asks again; no restart is asked for.
TEST_F(AccountOpsTest, APollTheGateRefusesKeepsTheSessionAndNamesTheHolder) {
  const std::string refusal =
      "the management port is not the VPN client's: port 9930 is held by a process of uid 65534";
  bool held = false;
  d->queue.setPortGate([&]() -> std::optional<std::string> {
    if (held) return refusal;
    return std::nullopt;
  });
  auto answeredPoll = [&](std::string out) {
    auto status = std::make_shared<std::optional<TunnelStatus>>();
    boost::asio::co_spawn(io, d->accounts.poll(),
                          [status](std::exception_ptr, TunnelStatus s) { *status = s; });
    qb::testing::settle(io);
    // An empty text means that no run is expected. Answering then would release an earlier run
    // instead.
    if (!out.empty()) vpncmd->answer(vpncmd->calls.size() - 1, 0, std::move(out));
    qb::testing::settle(io);
    return *status;
  };
  vpncmd->hold = true;
  auto first = answeredPoll(accountList("Connected"));
  ASSERT_TRUE(first && first->phase == TunnelPhase::connected);

  held = true;
  const auto calls = vpncmd->calls.size();
  // Three refusals in a row, one more than the time-outs a known phase survives, which shows that
  // refusals are not counted as time-outs.
  for (int i = 0; i < 3; ++i) {
    auto refused = answeredPoll("");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->phase, TunnelPhase::connected);
    EXPECT_TRUE(refused->clientAlive);
    EXPECT_EQ(refused->portHeld, refusal);
  }
  EXPECT_EQ(vpncmd->calls.size(), calls);  // nothing reached whoever holds the port
  EXPECT_FALSE(d->health.needsRestart());
  EXPECT_FALSE(d->accounts.lastEndHint());
  // Three refused polls but one log line: the holder is not named again while the same refusal
  // repeats.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("uid 65534") != std::string::npos; }),
            1);

  // Opening the gate is enough to recover: the next poll runs a command, drops portHeld and logs
  // the change.
  held = false;
  auto back = answeredPoll(accountList("Connected"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->phase, TunnelPhase::connected);
  EXPECT_FALSE(back->portHeld);
  EXPECT_TRUE(logged("the management port is the VPN client's again"));
}

}  // namespace
}  // namespace qb::helper
