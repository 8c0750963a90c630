/*
 * Checks the clean-up a starting helper does for whatever an earlier run left in the network:
 * routes, policy rules, DNS settings and its state file. Each recovery test builds a LinuxNetwork
 * on a fake command runner and a temporary folder, lets recoverAfterCrash run, then looks at the
 * commands, the warnings or the files left behind. A failing step must not stop the later ones,
 * and a failure in lane recovery is thrown once they are done. The last test covers the text that
 * describes a failed step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::failed;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::printed;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const std::string kMaskRoute = "route replace unreachable default table 28100";
const std::string kFlushTable = "route flush table 28100";
// The tunnel route hold's leftovers go first: its rules by their priorities,
// its tables flushed, one batch a family.
const std::string kHoldV4Rules = "-4 rule show";
const auto kHoldV4Batch = StartsWith("-force -batch ");
const std::string kHoldV6Rules = "-6 rule show";
const auto kHoldV6Batch = StartsWith("-6 -force -batch ");

// NetworkUnderTest with resolv.conf in the temporary folder too: the DNS step
// must never touch the machine's own /etc.
struct UndoUnderTest {
  // Member order matters: paths is built from dir, and net takes runner, paths and log, so each
  // must be declared before its user. On destruction net goes first, while the folder still
  // exists.
  testing::TempDir dir;
  std::shared_ptr<testing::FakeCommandRunner> runner = std::make_shared<testing::FakeCommandRunner>();
  testing::LogCapture log;
  LinuxPaths paths = [this] {
    auto p = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    p.resolvConf = dir.path() + "/etc/resolv.conf";
    p.sysClassNet = dir.path() + "/sys/class/net";
    p.procSysNet = dir.path() + "/proc/sys/net";
    return p;
  }();
  // No systemd-resolved unless a test finds one.
  std::optional<std::string> resolvectl;
  LinuxNetwork net{runner,
                   paths,
                   log.log(),
                   "/usr/sbin/quillbarrow-helper",
                   nullptr,
                   LinuxNetworkSettings{std::chrono::milliseconds(250), [this](std::string_view name) {
                                          // The lookup reads resolvectl through this when it is
                                          // called, so a test can set the field after net is
                                          // built. It also ties the object to its address, so it
                                          // must not be copied or moved.
                                          return name == "resolvectl" ? resolvectl : std::nullopt;
                                        }}};

  testing::LinuxNetworkTestView view() { return testing::LinuxNetworkTestView(net); }
};

class StartupUndo : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  UndoUnderTest t;

  // Gives the text of the exception from recoverAfterCrash, or a marker that differs from the
  // expected message, so a missing failure shows up as a plain mismatch.
  std::string recoverFailure() {
    try {
      runFor(io, t.net.recoverAfterCrash(), 5s);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(StartupUndo, AStartWithoutARecordRunsEveryStepInOrder) {
  t.runner->otherwise([](const testing::FakeRun& r) {
    if (r.line() == "ip -4 route show proto 157") {
      return printed(
          "10.9.8.7 via 192.0.2.1 dev eth0 \n10.0.0.0/8 via "
          "192.0.2.1 dev eth0 \n");
    }
    return CommandResult{};
  });
  runFor(io, t.net.recoverAfterCrash(), 5s);
  // ElementsAre fixes both order and number, so an extra ip command fails the test too. The mask
  // route is set before the rules are listed and again before table 28100 is flushed; the IPv6
  // guard routes go last.
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre(kHoldV4Rules, kHoldV4Batch, kHoldV6Rules, kHoldV6Batch, kMaskRoute, "-4 rule show",
                          kMaskRoute, kFlushTable, "-4 rule show", "-4 route flush table 28101",
                          "-4 route show type unreachable proto 157", "-6 rule show",
                          "-6 route flush table 28101", "-6 route show type unreachable proto 157",
                          "-4 route show proto 157", "route del 10.9.8.7/32 proto 157",
                          "-6 route del unreachable ::/1", "-6 route del unreachable 8000::/1"));
  EXPECT_FALSE(fs::exists(t.paths.stateFile()));
  EXPECT_TRUE(t.view().lanes().recovered());
  EXPECT_THAT(t.log.texts(LogLevel::warn), IsEmpty());
}

TEST_F(StartupUndo, RevertsSystemdResolvedOnlyWhenItAnswers) {
  t.resolvectl = "/usr/bin/resolvectl";
  bool answers = false;
  t.runner->otherwise([&](const testing::FakeRun& r) {
    // answers is captured by reference, so the same handler serves both passes: status first exits
    // with 1, then succeeds.
    return r.line() == "/usr/bin/resolvectl status" && !answers ? failed(1) : CommandResult{};
  });
  runFor(io, t.net.recoverAfterCrash(), 5s);
  EXPECT_THAT(t.runner->lines(), Not(Contains("/usr/bin/resolvectl revert vpn_vpn")));

  answers = true;
  t.runner->runs.clear();
  runFor(io, t.net.recoverAfterCrash(), 5s);
  EXPECT_THAT(t.runner->lines(), Contains("/usr/bin/resolvectl revert vpn_vpn"));
}

TEST_F(StartupUndo, AFailingStepIsLoggedAndTheLaterStepsStillRun) {
  // A leftover that cannot be deleted fails the DNS step with its path.
  std::string stuck = t.paths.resolvBackup() + ".tmp";
  // A folder with something in it sits where a file is expected, so a plain delete of that path
  // fails.
  fs::create_directories(stuck + "/inside");
  t.runner->otherwise([](const testing::FakeRun& r) -> CommandResult {
    if (r.line() == "ip -4 route show proto 157") throw std::runtime_error("route to 10.9.8.7 refused");
    return {};
  });
  runFor(io, t.net.recoverAfterCrash(), 5s);

  auto warnings = t.log.texts(LogLevel::warn);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings[0], StartsWith("recovery: DNS restore failed: "));
  EXPECT_THAT(warnings[0], ::testing::EndsWith(" (" + stuck + ")"));
  // Only the type: the message may name an address.
  EXPECT_EQ(warnings[1], "recovery: host route cleanup failed: std::runtime_error");
  EXPECT_THAT(
      t.runner->argLines("ip"),
      ElementsAre(kHoldV4Rules, kHoldV4Batch, kHoldV6Rules, kHoldV6Batch, kMaskRoute, "-4 rule show",
                  kMaskRoute, kFlushTable, "-4 rule show", "-4 route flush table 28101",
                  "-4 route show type unreachable proto 157", "-6 rule show", "-6 route flush table 28101",
                  "-6 route show type unreachable proto 157", "-4 route show proto 157",
                  "-6 route del unreachable ::/1", "-6 route del unreachable 8000::/1"));
}

TEST_F(StartupUndo, AResolvConfThatCannotBeReadIsNamedInTheWarning) {
  // A stored original and a directory where resolv.conf should be.
  fs::create_directories(t.paths.stateDir);
  std::ofstream(t.paths.resolvBackup()) << "nameserver 192.0.2.53\n";
  // On Linux a directory can be opened for reading, but the read gives EISDIR, the error expected
  // below.
  fs::create_directories(t.paths.resolvConf);
  runFor(io, t.net.recoverAfterCrash(), 5s);

  auto warnings = t.log.texts(LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0],
            "recovery: DNS restore failed: " + std::error_code(EISDIR, std::generic_category()).message() +
                " (" + t.paths.resolvConf + ")");
  EXPECT_TRUE(fs::exists(t.paths.resolvBackup())) << "kept for the next start";
}

TEST_F(StartupUndo, ALaneRecoveryFailureIsHeldUntilEveryOtherStepHasRun) {
  fs::create_directories(t.paths.privateDir);
  const std::string record = R"({"pinned":["10.1.2.3"],"laneRules":["10.0.0.1>10.0.0.2"]})";
  std::ofstream(t.paths.stateFile()) << record;
  t.runner->otherwise([](const testing::FakeRun& r) {
    // This is also the first command of the hold's clean-up, so it fails there too; the hold's
    // batch still runs, and it is the lane step's message that reaches the caller.
    return r.line() == "ip -4 rule show" ? failed(1, "RTNETLINK answers: Operation not permitted")
                                         : CommandResult{};
  });
  EXPECT_EQ(recoverFailure(), "cannot inspect WSS CDN lane rules during recovery");
  // Compared with a full start, the second mask route and the flush of table 28100 are missing:
  // with the rules unknown, the table keeps its unreachable default. The steps after that run
  // unchanged.
  EXPECT_THAT(
      t.runner->argLines("ip"),
      ElementsAre(kHoldV4Rules, kHoldV4Batch, kHoldV6Rules, kHoldV6Batch, kMaskRoute, "-4 rule show",
                  "-4 rule show", "-4 route flush table 28101", "-4 route show type unreachable proto 157",
                  "-6 rule show", "-6 route flush table 28101", "-6 route show type unreachable proto 157",
                  "-4 route show proto 157", "-6 route del unreachable ::/1",
                  "-6 route del unreachable 8000::/1"));
  EXPECT_FALSE(t.view().lanes().recovered());
  std::ifstream in(t.paths.stateFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), record) << "kept for the next attempt";
}

TEST(StartupUndoDescribe, FileSystemErrorsGiveMessageAndPathOthersOnlyTheirType) {
  auto describe = [](auto error) { return describeUndoFailure(std::make_exception_ptr(error)); };
  auto noEntry = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(describe(fs::filesystem_error("cannot delete", "/run/x/state.json", noEntry)),
            "No such file or directory (/run/x/state.json)");
  EXPECT_EQ(describe(fs::filesystem_error("cannot delete", noEntry)), "No such file or directory (no path)");
  // A zero error code has no useful system message, so the text given at construction is used
  // instead.
  auto noOsError = describe(fs::filesystem_error("cannot delete", "/etc/resolv.conf", std::error_code()));
  EXPECT_THAT(noOsError, HasSubstr("cannot delete"));
  EXPECT_THAT(noOsError, ::testing::EndsWith(" (/etc/resolv.conf)"));
  // The path is named once, not again inside the message.
  EXPECT_EQ(noOsError, "cannot delete (/etc/resolv.conf)");
  EXPECT_EQ(describe(fs::filesystem_error("chmod failed", std::error_code())), "chmod failed (no path)");
  EXPECT_EQ(describe(fs::filesystem_error("cannot move", "/a", "/b", std::error_code())), "cannot move (/a)");

  EXPECT_EQ(describe(std::runtime_error("gateway 192.0.2.1 refused")), "std::runtime_error");
  // A system_error that is not a filesystem_error gives just its type, even though it carries an
  // error code: its text could hold anything the thrower put in.
  EXPECT_EQ(describe(std::system_error(noEntry, "/etc/resolv.conf")), "std::system_error");
  EXPECT_EQ(describe(NetworkStepFailed("resolvectl 10.0.0.1")), "qb::helper::NetworkStepFailed");
  EXPECT_EQ(describe(42), "int");
}

}  // namespace
}  // namespace qb::helper
