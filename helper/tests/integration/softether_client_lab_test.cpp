// The VPN client driver's process, file and password pieces against the real
// Debian SoftEther client of the test lab (tests/rig). SoftEther programs
// write machine-wide kernel settings at start, so they are run only inside
// the lab's client host: the parent test finds or makes a lab and re-runs
// this binary there through nsenter; the SoftEtherInLab tests do the work
// and refuse to run anywhere else.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "helper/softether/client_features.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/vpncmd.hpp"
#include "helper/softether/vpncmd_queue.hpp"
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

// Runs the client pieces in two stages: the parent fixture starts this same binary again in the
// lab's client host and judges its exit code and printed summary, and the inner fixture drives a
// real client there. The inner tests share one client directory, with its processes, language file
// and configuration, so each begins and ends with a forced stop. Each runFor call drives one
// coroutine on the fixture's io context, with a limit longer than the one given to the operation
// inside it. Commands go to the client either plainly, without a password, or through a queue that
// knows the management password.
class SoftEtherLab : public LabParentTest {
 protected:
  SoftEtherLab() : LabParentTest("qb-softether-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_VPNCLIENT_DIR"}) {}
};

TEST_F(SoftEtherLab, ClientPiecesInTheLabClientHost) {
  auto innerCall = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
  // The variables are set through env in front of the program, so only the inner run sees them;
  // the inner SetUp reads them by the same names.
  innerCall.insert(innerCall.end(), {"/usr/bin/env", "QB_SOFTETHER_IN_LAB=1",
                                     "QB_SOFTETHER_LAB_NETNS=" + netNamespace(env["QB_RIG_CLIENT_PID"]),
                                     "QB_RIG_VPNCLIENT_DIR=" + env["QB_RIG_VPNCLIENT_DIR"], self,
                                     "--gtest_filter=SoftEtherInLab.*", "--gtest_color=no"});
  auto inside = runProgram(innerCall);
  EXPECT_EQ(inside.exitCode, 0) << inside.output;
  // The number must equal the count of SoftEtherInLab tests. An exit code of 0 is not enough,
  // since gtest also returns it when the filter matches no test.
  EXPECT_NE(inside.output.find("[  PASSED  ] 3 tests."), std::string::npos) << inside.output;
  // A skipped test leaves the gtest exit code at 0, so the marker itself has to be looked for.
  EXPECT_EQ(inside.output.find("[  SKIPPED ]"), std::string::npos) << inside.output;
}

// ---- inside the lab's client host ----

class SoftEtherInLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // The return leaves only SetUp: gtest still calls TearDown, which then finds service and
    // workDir empty.
    if (!inLabHost("QB_SOFTETHER_IN_LAB", "QB_SOFTETHER_LAB_NETNS", {"QB_RIG_VPNCLIENT_DIR"})) return;
    clientDir = std::getenv("QB_RIG_VPNCLIENT_DIR");
    workDir.emplace("qb-softether", "/tmp");
    work = workDir->path();
    // Every log line is kept in memory, because a test proves the killing of leftovers by
    // searching for its message.
    logger = std::make_shared<HelperLogger>(
        std::make_shared<Redactor>(), [this](const std::string& l) { lines.push_back(l); }, LogLevel::debug);
    runner = std::make_shared<SystemCommandRunner>();
    service = std::make_shared<ProcessClientService>(clientDir, runner, Log(logger));
    // A client still running from an earlier test would answer in place of the one under test. A
    // failed assertion here keeps the test body from running.
    ASSERT_TRUE(runFor(io, service->forceStop(10s), 20s));
  }
  void TearDown() override {
    // This also runs after a failed ASSERT in the body, so no client survives into the next test.
    // The client is stopped before the work directory goes away.
    if (service) runFor(io, service->forceStop(10s), 20s);
    workDir.reset();
  }

  // Runs vpncmd against the local client until it answers (the client listens about a second after start).
  CommandResult untilAnswered(const std::function<boost::asio::awaitable<CommandResult>()>& run) {
    CommandResult last;
    // The pauses add up to at most 10 s (40 times 250 ms); the time of the commands themselves
    // comes on top.
    for (int i = 0; i < 40; ++i) {
      // Each try calls run() again, because an awaitable can be awaited only once.
      last = runFor(io, run(), 30s);
      // The greeting decides, not the exit code, so a command that reached the client and then
      // failed also ends the loop. Callers check the exit code themselves where it matters.
      if (last.output.find("Connected to VPN Client") != std::string::npos) return last;
      runFor(io, rt::sleepFor(250ms), 5s);
    }
    // Running out of tries raises no failure here; the caller has to look at the output.
    return last;
  }

  // The words are taken by value so that they live in the coroutine's frame: the body starts only
  // when awaited. No password file is passed, which the management password test uses to show a
  // refusal.
  boost::asio::awaitable<CommandResult> plainVpncmd(std::vector<std::string> words,
                                                    std::chrono::seconds limit = 10s) {
    RunOptions options;
    options.workingDirectory = clientDir;
    options.timeout = limit;
    co_return co_await runner->run(clientDir + "/vpncmd", vpncmdCsvArgs(words), options);
  }

  std::string clientDir;
  std::optional<TempDir> workDir;
  fs::path work;
  std::vector<std::string> lines;
  std::shared_ptr<HelperLogger> logger;
  std::shared_ptr<SystemCommandRunner> runner;
  std::shared_ptr<ProcessClientService> service;
  // Declared last and so destroyed first: coroutines still pending in it are dropped while the
  // service, runner and logger they may use still exist.
  boost::asio::io_context io;
};

TEST_F(SoftEtherInLab, ClientStartsIsFoundAndStops) {
  runFor(io, service->start(), 20s);
  ASSERT_TRUE(service->checkAlive());
  ASSERT_TRUE(service->pid().has_value());
  auto answered = untilAnswered([this] { return plainVpncmd({"NicList"}); });
  EXPECT_NE(answered.output.find("Connected to VPN Client"), std::string::npos)
      << answered.output << answered.errorOutput;
  // Read only after the client has answered, and kept to check below that these very processes are
  // gone.
  auto pids = service->clientPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), *service->pid()), pids.end());

  // A second service finds the first one's processes as leftovers and kills them first.
  auto other = std::make_shared<ProcessClientService>(clientDir, runner, Log(logger));
  // Both services use the same client directory, which is how the second comes upon the processes
  // of the first.
  runFor(io, other->start(), 30s);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](auto& l) { return l.find("killed a leftover vpnclient") != std::string::npos; }),
            lines.end());
  // A killed process that nobody has reaped yet still accepts signal 0, but its exe link no longer
  // resolves. Only both together count as running, so such a process passes: true && false differs
  // from true.
  for (int p : pids)
    EXPECT_NE(::kill(p, 0) == 0 && fs::exists("/proc/" + std::to_string(p) + "/exe"), true) << p;
  ASSERT_TRUE(other->pid().has_value());
  // As for the first service: its processes are settled once it answers.
  auto otherAnswered = untilAnswered([this] { return plainVpncmd({"NicList"}); });
  EXPECT_NE(otherAnswered.output.find("Connected to VPN Client"), std::string::npos)
      << otherAnswered.output << otherAnswered.errorOutput;
  auto otherPids = other->clientPids();
  EXPECT_NE(std::find(otherPids.begin(), otherPids.end(), *other->pid()), otherPids.end());

  // SIGTERM reaches only the watchdog; whatever is left is force-stopped.
  runFor(io, other->stop(), 20s);
  EXPECT_FALSE(other->checkAlive());
  // The forced stop runs only if the wait returns false, as || stops at the first success.
  bool stopped = runFor(io, other->waitStopped(3s), 10s) || runFor(io, other->forceStop(10s), 20s);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(other->clientPids().empty());
  EXPECT_TRUE(runFor(io, other->waitStopped(1s), 5s));
}

TEST_F(SoftEtherInLab, FeaturesLanguageFileAndSweep) {
  auto client = clientDir + "/vpnclient";
  auto cmd = clientDir + "/vpncmd";
  // The lab's client carries exactly two of the features asked for here, the password file and the
  // server name. A lab build that gains another one makes the matching EXPECT_FALSE fail.
  EXPECT_TRUE(nativeRpcPasswordFile(cmd));
  EXPECT_TRUE(nativeServerName(client, cmd));
  EXPECT_FALSE(nativeSniName(client, cmd));
  EXPECT_FALSE(nativeSniFallback(client, cmd));
  EXPECT_FALSE(nativeSizeNegotiation(client, cmd));
  EXPECT_FALSE(nativeTransportSelect(client, cmd));
  EXPECT_FALSE(nativeNoSoftEtherCloud(client));
  EXPECT_FALSE(NoSoftEtherCloudProbe(client).call());
  // The markers are appended to the program copies, not in the originals.
  EXPECT_FALSE(allCarry({"/usr/libexec/softether/vpnclient/vpnclient"}, kServerNameMarker));

  auto lang = fs::path(clientDir) / "lang.config";
  // The directory outlives this test, so the old content is kept for the end; an empty optional
  // means there was no file.
  auto original = fs::exists(lang) ? std::optional(readText(lang)) : std::nullopt;
  std::ofstream(lang, std::ios::binary | std::ios::trunc) << "# language\nja\n";
  // A narrow mode set beforehand shows that the rewrite keeps the file's permissions.
  fs::permissions(lang, fs::perms(0600));
  EXPECT_TRUE(ensureEnglishLangConfig(clientDir));
  EXPECT_EQ(readText(lang), std::string(kEnglishLangConfig));
  EXPECT_EQ(static_cast<int>(fs::status(lang).permissions()), 0600);
  // The result tells whether the file was changed, so a second call on the English file gives
  // false.
  EXPECT_FALSE(ensureEnglishLangConfig(clientDir));
  // The client reads it: its answers stay English.
  runFor(io, service->start(), 20s);
  auto list = untilAnswered([this] { return plainVpncmd({"AccountList"}); });
  EXPECT_TRUE(accountListIsEnglish(list.output)) << list.output;
  runFor(io, service->forceStop(10s), 20s);
  // Only a file in another language is put back. If there was none, or it was already English, the
  // one written above stays.
  if (original && langConfigLanguage(*original) != "en")
    std::ofstream(lang, std::ios::binary | std::ios::trunc) << *original;

  auto priv = work / "private";
  PosixSecretFiles files(priv.string());
  auto script = files.write("vpncmd-1765960000000000.txt", "AccountList\n");
  auto ca = files.write("vpncmd-ca-1765960000000000.txt", "CertList\n");
  auto password = files.write("rpc-password", "pw\n");
  auto connection = files.write("qb-1765960000000000.vpn", "x");
  // This name contains .txt but does not end in it, so the sweep must leave it.
  std::ofstream(priv / "vpncmd-2.txt.old") << "x";
  // The two are the script and the CA script; the password, the connection file and the .old file
  // stay.
  EXPECT_EQ(sweepLeftoverCommandFiles(priv.string(), Log(logger)), 2);
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(ca));
  EXPECT_TRUE(fs::exists(password));
  EXPECT_TRUE(fs::exists(connection));
  EXPECT_TRUE(fs::exists(priv / "vpncmd-2.txt.old"));
}

TEST_F(SoftEtherInLab, ManagementPasswordIsDemandedAndAnswered) {
  auto config = fs::path(clientDir) / "vpn_client.config";
  // Let the client write its own configuration (byte-order mark, CRLF): it saves it when
  // told to stop through its own stop command (SIGTERM reaches only its watchdog).
  runFor(io, service->start(), 20s);
  untilAnswered([this] { return plainVpncmd({"NicList"}); });
  // The coroutine reaches this through the closure, so the lambda needs a name that lives until
  // runFor returns.
  auto clientStop = [this]() -> boost::asio::awaitable<CommandResult> {
    RunOptions options;
    options.workingDirectory = clientDir;
    options.timeout = 30s;
    std::vector<std::string> args{"stop"};
    co_return co_await runner->run(clientDir + "/vpnclient", std::move(args), options);
  };
  runFor(io, clientStop(), 40s);
  runFor(io, service->stop(), 20s);
  // The client saves its configuration when it stops, so the file is read and edited only once no
  // process is left that could write over it.
  ASSERT_TRUE(runFor(io, service->forceStop(10s), 20s));
  auto before = readText(config);
  ASSERT_EQ(before.rfind("\xEF\xBB\xBF", 0), 0u) << "the client's own file starts with a byte-order mark";

  auto files = std::make_shared<PosixSecretFiles>((work / "private").string());
  auto auth = std::make_shared<ClientRpcAuth>(clientDir, files, Log(logger));
  runFor(io, auth->install(), 20s);
  ASSERT_TRUE(auth->installed());
  auto password = readText(auth->passwordFilePath());
  // The last of the 33 bytes is not part of the password; it is cut off below, and the hash is
  // taken over the other 32.
  ASSERT_EQ(password.size(), 33u);
  password.pop_back();
  auto installed = readText(config);
  EXPECT_EQ(installed.rfind("\xEF\xBB\xBF", 0), 0u);
  // The search starts at offset 3, just behind the leading mark, so it finds a second one added by
  // the edit.
  EXPECT_EQ(installed.find("\xEF\xBB\xBF", 3), std::string::npos);
  EXPECT_NE(installed.find("\tbyte EncryptedPassword " + clientPasswordHash(password) + "\r\n"),
            std::string::npos);
  EXPECT_NE(installed.find("\tbool PasswordRemoteOnly false\r\n"), std::string::npos);
  // Every line feed must follow a carriage return. In "a\r\nb\n" the one at index 2 passes and the
  // one at 4 fails. The test for i > 0 keeps a leading line feed from reading before the string.
  for (std::size_t i = installed.find('\n'); i != std::string::npos; i = installed.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && installed[i - 1] == '\r') << "a line without CRLF at " << i;

  runFor(io, service->start(), 20s);
  ClientHealth health(service, Log(logger));
  VpncmdQueue queue(io.get_executor(), clientDir, runner, auth, health);
  auto viaQueue = [&]() -> boost::asio::awaitable<CommandResult> {
    VpncmdCall call{.timeout = 10s};
    std::vector<std::string> words{"NicList"};
    auto args = vpncmdCsvArgs(words);
    co_return co_await queue.run(std::move(args), call);
  };
  auto withPassword = untilAnswered(viaQueue);
  EXPECT_EQ(withPassword.exitCode, 0) << withPassword.output << withPassword.errorOutput;
  EXPECT_NE(withPassword.output.find("Connected to VPN Client"), std::string::npos);
  // The column header alone is enough, so the check does not depend on the client having an
  // adapter.
  EXPECT_TRUE(nicListContains(withPassword.output) ||
              withPassword.output.find("Virtual Network Adapter Name") != std::string::npos)
      << withPassword.output;

  // Without the password file the client refuses (vpncmd keeps prompting until its limit).
  auto without = runFor(io, plainVpncmd({"NicList"}, 4s), 20s);
  EXPECT_FALSE(without.ok());
  // The header stands for a listing that was really given, so its absence shows that nothing was
  // disclosed.
  EXPECT_EQ(without.output.find("Virtual Network Adapter Name"), std::string::npos) << without.output;

  runFor(io, service->stop(), 20s);
  ASSERT_TRUE(runFor(io, service->forceStop(10s), 20s));
  runFor(io, auth->remove(), 20s);
  EXPECT_FALSE(auth->installed());
  EXPECT_FALSE(fs::exists(auth->passwordFilePath()));
  auto after = readText(config);
  EXPECT_EQ(after.rfind("\xEF\xBB\xBF", 0), 0u);
  // Only the bare names are searched for, so a leftover with another value or line ending is found
  // too.
  EXPECT_EQ(after.find("EncryptedPassword"), std::string::npos);
  EXPECT_EQ(after.find("PasswordRemoteOnly"), std::string::npos);

  // And the client answers without a password again.
  runFor(io, service->start(), 20s);
  auto open = untilAnswered([this] { return plainVpncmd({"NicList"}); });
  EXPECT_EQ(open.exitCode, 0) << open.output;
}

}  // namespace
}  // namespace qb::helper
