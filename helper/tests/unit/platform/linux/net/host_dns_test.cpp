/*
 * Checks how the helper gives a Linux host the VPN's DNS servers and takes them away again, with
 * commands faked, time driven by hand and files kept in a temporary directory. The first tests
 * cover the plain text functions that recognise a resolv.conf written by the helper. The rest
 * drive a LinuxNetwork through plan, apply, restore, setup check and crash recovery. An apply goes
 * to resolvectl when systemd-resolved answers, and otherwise stores the original in the state
 * directory before it replaces resolv.conf. What is stored there, a backup or a marker for "no
 * file", decides what a later restore does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/linux/net/resolv_conf.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::failed;
using testing::FakeRun;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::printed;
using testing::readText;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Starts with a comment that is not the helper's marker, so the backup step takes it for a file of
// the host and stores it.
const std::string kOriginal = "# from the distribution\nnameserver 192.0.2.53\n";
// Matches the default servers of Dns::apply, so a plain apply() must leave exactly this text.
// Change both together.
const std::string kTwoServers = managedResolvConf({"198.18.0.1", "198.18.0.2"});

// ---- the managed text and the checks on it ----

TEST(ResolvConfText, ManagedTextIsTheMarkerLineThenOneLinePerServer) {
  // The text is spelled out here because other tests build their expectation with
  // managedResolvConf itself and would not notice a change of format.
  EXPECT_EQ(kTwoServers,
            "# Managed by quillbarrow-helper while the VPN is connected.\nnameserver 198.18.0.1\nnameserver "
            "198.18.0.2\n");
  // The marker is the header line up to and including "helper", without " while the VPN is
  // connected.", so it also matches headers that go on differently.
  EXPECT_EQ(kResolvConfMarker.size(), 31u);
  EXPECT_TRUE(isManagedResolvConf(kTwoServers));
  // Only the start of the text counts, so an edited file still passes as managed. One blank in
  // front, as in the next check, is enough to fail.
  EXPECT_TRUE(isManagedResolvConf("# Managed by quillbarrow-helper, edited"));
  EXPECT_FALSE(isManagedResolvConf(" # Managed by quillbarrow-helper"));
  EXPECT_FALSE(isManagedResolvConf(""));
}

// isHelperBody is the strict counterpart of isManagedResolvConf: the exact header, then at least
// one "nameserver <address>" line, each ended by a bare newline. Restore may delete a file on this
// answer, so one extra line or carriage return has to turn it to false.
TEST(ResolvConfText, HelperBodyIsExactlyAFileTheHelperWrites) {
  const std::string header = "# Managed by quillbarrow-helper while the VPN is connected.\n";
  struct Case {
    std::string text;
    bool body;
  };
  // Most rows differ from a good body in one detail, so a failing row points at the rule that was
  // lost. The last row holds a byte outside ASCII within the address.
  const Case cases[] = {
      {kTwoServers, true},
      {managedResolvConf({"2001:db8::53"}), true},
      {header, false},                                // no server
      {header + "nameserver 198.18.0.1", false},      // last line not ended
      {header + "nameserver 198.18.0.1\n\n", false},  // an empty line
      {header + "nameserver  198.18.0.1\n", false},   // two blanks
      {header + "nameserver vpn.example\n", false},   // not an address
      {header + "nameserver 198.18.0.1\nsearch lan\n", false},
      {"# Managed by quillbarrow-helper\nnameserver 198.18.0.1\n", false},  // another header
      {header + "nameserver 198.18.0.1\r\n", false},
      {header + "nameserver 198.18.0.\xff\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHelperBody(c.text), c.body) << c.text;
}

// namesNameserver looks for any line that names a server, whoever wrote it. Blanks may lead the
// line, and a tab separates as well as a space, but the word must be whole and a value must
// follow.
TEST(ResolvConfText, NameserverLineNeedsTheWordBlanksAndAValue) {
  struct Case {
    std::string text;
    bool names;
  };
  // The search row shows that every line is looked at, not just the first, and that carriage
  // returns do no harm. "nameservers" fails because the word has to end before the blank.
  const Case cases[] = {
      {"nameserver 1.1.1.1\n", true},
      {"# comment\n \t nameserver\t127.0.0.53", true},
      {"search lan\r\nnameserver 10.0.0.1\r\n", true},
      {"nameserver\n", false},
      {"nameserver   \n", false},
      {"nameserver\xa0x\n", false},  // a no-break space is no blank
      {"nameserver \xa0\n", false},  // nor a value
      {"nameservers 1.1.1.1\n", false},
      {"# nameserver 1.1.1.1\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesNameserver(c.text), c.names) << c.text;
}

// ---- LinuxNetwork's DNS ----

std::string base(const std::string& program) { return fs::path(program).filename().string(); }

// Makes the parent folders first, so a test can place a file in a state directory that does not
// exist yet. The stream is a temporary, so the text is flushed and the file closed when the
// statement ends. Opening follows a symbolic link, so writing to a link changes its target.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Members are built in the order they are declared: dir must come before paths, and runner, paths,
// log, programs and disk before net, whose initialiser uses them. Commands, disk calls and log
// lines pile up during a test, so a test that judges one phase alone clears them first.
class Dns : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  rt::ManualClock::Scope clock;
  testing::TempDir dir;
  // Runs can take (manual) time; a run that is cut short ends like a real one.
  std::shared_ptr<testing::FakeCommandRunner> runner = std::make_shared<testing::FakeCommandRunner>();
  testing::LogCapture log;
  // Programs the lookup finds, by name.
  std::map<std::string, std::string> programs;
  // Points resolvConf into the temporary directory too, so that no test touches the host's own
  // /etc/resolv.conf.
  LinuxPaths paths = [this] {
    auto p = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    p.resolvConf = dir.path() + "/etc/resolv.conf";
    return p;
  }();
  std::shared_ptr<testing::FakeDisk> disk = std::make_shared<testing::FakeDisk>();
  // The 250ms is the pause between reads of resolv.conf while recovery waits for another program
  // to rewrite it. The expected times of 750 ms and 1750 ms below are multiples of it.
  LinuxNetwork net{runner,
                   paths,
                   log.log(),
                   "/usr/sbin/quillbarrow-helper",
                   nullptr,
                   LinuxNetworkSettings{250ms,
                                        [this](std::string_view name) -> std::optional<std::string> {
                                          // The map is searched at each lookup, not copied at
                                          // construction, so a test can install or remove a
                                          // program while net already exists. An empty result
                                          // means the program is not on the machine.
                                          auto found = programs.find(std::string(name));
                                          if (found == programs.end()) return std::nullopt;
                                          return found->second;
                                        },
                                        false, testing::FakeDisk::over(disk)}};
  // Gives access to the DNS part inside net, for resolvedInUse and for calling recoverAfterCrash
  // directly.
  testing::LinuxNetworkTestView view() { return testing::LinuxNetworkTestView(net); }

  // Only the etc folder is made. There is no resolv.conf and no state directory, so a test that
  // writes neither starts as a machine without the file.
  void SetUp() override { fs::create_directories(dir.path() + "/etc"); }

  void withResolved() { programs["resolvectl"] = "/usr/bin/resolvectl"; }
  // "program arg arg", the program by its name only.
  std::vector<std::string> lines(const std::string& only = {}) const {
    std::vector<std::string> out;
    for (const auto& r : runner->runs) {
      if (!only.empty() && r->name() != only) continue;
      // A copy with the bare name is printed, so /usr/bin/resolvectl shows as "resolvectl" and the
      // expectations do not depend on where a program was found.
      FakeRun shown;
      shown.program = r->name();
      shown.args = r->args;
      out.push_back(shown.line());
    }
    return out;
  }
  // Must match the suffix the helper uses, as fileCalls and the leftover checks find the pending
  // file by this path.
  std::string pending() const { return paths.resolvConf + ".quillbarrow-tmp"; }
  // The system calls on resolv.conf and its pending replacement, in order.
  std::vector<std::string> fileCalls() const {
    std::vector<std::string> out;
    for (const auto& c : disk->calls)
      if (c.ends_with(" " + paths.resolvConf) || c.ends_with(" " + pending())) out.push_back(c);
    return out;
  }
  std::string resolvConfText() const { return readText(paths.resolvConf); }
  // Drives one operation on io to its end, with a bound well above the longest sequence in these
  // tests. An exception of the operation reaches the caller, which the failure tests rely on.
  void run(boost::asio::awaitable<void> op) { runFor(io, std::move(op), 10min); }
  // Without a limit the commands get the helper's own time limits. With one, the resolvectl
  // commands that change the link share it.
  void apply(std::vector<std::string> servers = {"198.18.0.1", "198.18.0.2"},
             StepLimit limit = std::nullopt) {
    run(net.applyDns(std::move(servers), limit));
  }
};

// planDns asks resolvectl ahead of time and keeps the answer for one apply. An answer kept longer
// could send a later apply to a systemd-resolved that has since gone, so both its use and a
// restore make it void.
TEST_F(Dns, APlanMadeAheadSparesItsStepsToTheNextApplyOnly) {
  withResolved();
  run(net.planDns());
  EXPECT_THAT(lines(), ElementsAre("resolvectl status"));
  EXPECT_FALSE(view().dns().resolvedInUse()) << "a plan changes nothing";

  runner->runs.clear();
  apply();
  // The first resolvectl command is already the dns step, which shows that the status question was
  // answered by the plan.
  EXPECT_EQ(lines("resolvectl").front(), "resolvectl dns vpn_vpn 198.18.0.1 198.18.0.2");
  EXPECT_TRUE(view().dns().resolvedInUse());

  // The next apply asks again, and so does one after a plan a restore made void.
  runner->runs.clear();
  apply();
  EXPECT_EQ(lines()[0], "resolvectl status");
  // The restore between plan and apply drops the plan, so status has to be asked again.
  run(net.planDns());
  run(net.restoreDns());
  runner->runs.clear();
  apply();
  EXPECT_EQ(lines()[0], "resolvectl status");

  // A plan that found no systemd-resolved sends the apply to the file.
  programs.erase("resolvectl");
  // A negative answer is kept as well: this plan finds no program, and the apply then writes the
  // file without running resolvectl.
  run(net.planDns());
  runner->runs.clear();
  apply();
  EXPECT_THAT(lines("resolvectl"), IsEmpty());
  EXPECT_THAT(resolvConfText(), ::testing::HasSubstr("nameserver 198.18.0.1"));
}

// Order matters here: the servers and the routing domain "~." are set first, then the settings of
// the other links are read, then the default route is set, and the cache is flushed last so that
// old answers do not outlive the change.
TEST_F(Dns, ThroughResolvedSetsServersRoutingDomainDefaultRouteThenFlushes) {
  withResolved();
  apply();
  EXPECT_THAT(lines("resolvectl"),
              ElementsAre("resolvectl status", "resolvectl dns vpn_vpn 198.18.0.1 198.18.0.2",
                          "resolvectl domain vpn_vpn ~.", "resolvectl llmnr", "resolvectl mdns",
                          "resolvectl default-route", "resolvectl domain",
                          "resolvectl default-route vpn_vpn yes", "resolvectl flush-caches"));
  // The resolvers' backstops stand before resolved is told of them.
  const auto all = lines();
  // Compares positions in the list of runs. A missing rule would put find at the end and fail the
  // check, and the dns command is known to be there from the check above.
  EXPECT_LT(std::find(all.begin(), all.end(), "ip -4 rule add to 198.18.0.2/32 lookup 28101 pref 5091") -
                all.begin(),
            std::find(all.begin(), all.end(), "resolvectl dns vpn_vpn 198.18.0.1 198.18.0.2") - all.begin());
  // The status question has a short limit of its own, as it only finds out which way to go. Every
  // later command, ip included, gets 30 s because no limit was passed.
  EXPECT_EQ(runner->runs[0]->options.timeout, 5s);
  for (std::size_t i = 1; i < runner->runs.size(); ++i) EXPECT_EQ(runner->runs[i]->options.timeout, 30s);
  EXPECT_TRUE(view().dns().resolvedInUse());
  // With systemd-resolved in charge, resolv.conf is not even created.
  EXPECT_FALSE(fs::exists(paths.resolvConf));

  runner->runs.clear();
  run(net.restoreDns());
  EXPECT_THAT(lines("resolvectl"), ElementsAre("resolvectl revert vpn_vpn", "resolvectl flush-caches"));
  EXPECT_FALSE(view().dns().resolvedInUse());

  // The first restore cleared resolvedInUse, so a second one has nothing to undo and runs no
  // command. Calling restore twice must stay harmless.
  runner->runs.clear();
  run(net.restoreDns());
  EXPECT_THAT(runner->runs, IsEmpty());
}

// Not even resolvectl status is run: the empty list is caught before any way is chosen.
TEST_F(Dns, EmptyServerListChangesNothing) {
  withResolved();
  apply({});
  EXPECT_THAT(runner->runs, IsEmpty());
}

// The whole list is checked before the first command or write. The bad text stands second in each
// list, so a check made server by server while applying would already have left traces of
// 198.18.0.1.
TEST_F(Dns, OnlyAddressTextsReachResolvectlOrTheFile) {
  // Each would be an option of resolvectl or a line of its own in resolv.conf.
  const std::vector<std::string> bad{"198.18.0.1\noptions ndots:15",   "--interface=lo", "dns.example", "",
                                     std::string("198.18.0.1\0x", 12), "198.18.0.256",   " 198.18.0.1"};
  // The round without systemd-resolved comes first because withResolved is not undone. After the
  // loop the program is still installed, so the last apply goes to resolvectl.
  for (bool resolved : {false, true}) {
    if (resolved) withResolved();
    for (const auto& server : bad) {
      std::vector<std::string> servers{"198.18.0.1", server};
      EXPECT_THROW(apply(servers), std::invalid_argument) << server;
    }
    EXPECT_THAT(runner->runs, IsEmpty());
    EXPECT_FALSE(fs::exists(paths.resolvConf));
  }
  // Both families are addresses.
  apply({"198.18.0.1", "2001:db8::53"});
  EXPECT_THAT(lines(), Contains("resolvectl dns vpn_vpn 198.18.0.1 2001:db8::53"));
}

// Each command gets what is left of the shared limit, but not less than 1 s. The later steps thus
// still get a chance to run after the limit has passed.
TEST_F(Dns, ResolvectlCommandsShareTheLimitWithAtLeastOneSecondEach) {
  withResolved();
  // Every resolvectl command but status takes 4 s. With a limit of 10 s, dns starts with 10 s,
  // domain with 6 s and llmnr with 2 s. From mdns on, 12 s have gone and the floor of 1 s applies.
  runner->otherwise([](const FakeRun& r) {
    if (r.name() == "resolvectl" && r.args[0] != "status") rt::ManualClock::advance(4s);
    return CommandResult{};
  });
  apply({"198.18.0.1"}, 10s);
  std::vector<std::chrono::nanoseconds> limits;
  for (const auto& r : runner->runs)
    if (r->name() == "resolvectl") limits.push_back(r->options.timeout);
  // Stops the test here if the count is wrong, since the lines below index up to 8.
  ASSERT_EQ(limits.size(), 9u);
  EXPECT_EQ(limits[1], 10s);  // dns
  EXPECT_EQ(limits[2], 6s);   // domain
  EXPECT_EQ(limits[3], 2s);   // llmnr, 8 s in
  EXPECT_EQ(limits[4], 1s);   // mdns, 12 s in
  EXPECT_EQ(limits[5], 1s);   // the other links' default-route
  EXPECT_EQ(limits[6], 1s);   // the other links' domains
  EXPECT_EQ(limits[7], 1s);   // default-route
  EXPECT_EQ(limits[8], 1s);   // flush-caches
}

// A half-configured link must not stay behind: after a failed dns or domain step the link is
// reverted, nothing further is set, and the connection attempt fails with NetworkStepFailed.
TEST_F(Dns, FailedResolvectlRevertsTheLinkAndFailsTheAttempt) {
  withResolved();
  struct Case {
    std::string failing;
    CommandResult result;
    std::string warn;
    std::string message;
  };
  // A run killed at its limit has exit code -1 and timedOut set. The flag decides the wording, so
  // the log says "timed out" and not "exit code -1".
  CommandResult killed;
  killed.exitCode = -1;
  killed.timedOut = true;
  const Case cases[] = {
      {"dns", killed, "DNS not applied: resolvectl dns timed out (killed at its limit)",
       "the VPN's DNS servers could not be set (resolvectl dns timed out): not connected"},
      {"domain", failed(1, "Failed to set domain"), "DNS not applied: resolvectl domain failed (exit code 1)",
       "the VPN's DNS servers could not be set (resolvectl domain failed): not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    runner->runs.clear();
    log.clear();
    // Picks the failing step by the first argument. The ip commands start with "-4" and therefore
    // succeed.
    runner->otherwise([&](const FakeRun& r) { return r.args[0] == c.failing ? c.result : CommandResult{}; });
    try {
      apply({"198.18.0.1"}, 20s);
      ADD_FAILURE() << "no failure";
    } catch (const NetworkStepFailed& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_THAT(log.texts(LogLevel::warn), ElementsAre(c.warn));
    auto ran = lines("resolvectl");
    // The revert is the last command, so no step comes after it that could configure the link
    // again.
    EXPECT_EQ(ran.back(), "resolvectl revert vpn_vpn");
    EXPECT_THAT(ran, Not(Contains("resolvectl default-route vpn_vpn yes")));
    if (c.failing == "dns") {
      EXPECT_THAT(ran, Not(Contains("resolvectl domain vpn_vpn ~.")));
    }
    EXPECT_FALSE(view().dns().resolvedInUse());
  }
}

// The error text says that the link is managed, and that gives a NetworkSetupException with advice
// for the user. The link is reverted here too, before the error goes out.
TEST_F(Dns, LinkManagedByNetworkdIsASetupProblem) {
  withResolved();
  runner->otherwise([](const FakeRun& r) {
    return r.args[0] == "dns" ? failed(1, "Failed to set DNS configuration: Link vpn_vpn is managed.")
                              : CommandResult{};
  });
  try {
    apply();
    ADD_FAILURE() << "no failure";
  } catch (const NetworkSetupException& e) {
    EXPECT_EQ(e.message(),
              "the tunnel adapter vpn_vpn is managed by systemd-networkd, which keeps its DNS settings: the "
              "VPN's DNS servers cannot be set (leave vpn_vpn unmanaged in the networkd configuration)");
  }
  EXPECT_EQ(lines().back(), "resolvectl revert vpn_vpn");
  EXPECT_FALSE(view().dns().resolvedInUse());
}

// The default route is the one setting that may fail without ending the attempt: the routing
// domain "~." already sends lookups to the link. The flush must still follow.
TEST_F(Dns, DefaultRouteFailureOnlyWarns) {
  withResolved();
  // "resolvectl default-route" without arguments just reads the links' settings. The size check
  // lets that query succeed and fails only the command that sets the value.
  runner->otherwise([](const FakeRun& r) {
    return r.args.size() > 1 && r.args[0] == "default-route" ? failed(1) : CommandResult{};
  });
  apply();
  EXPECT_THAT(log.texts(LogLevel::warn),
              ElementsAre("resolvectl default-route failed (exit code 1); the routing domain is set"));
  EXPECT_EQ(lines().back(), "resolvectl flush-caches");
  EXPECT_TRUE(view().dns().resolvedInUse());
}

TEST_F(Dns, WithoutResolvedTheFileIsSavedReplacedAndWrittenBack) {
  writeFile(paths.resolvConf, kOriginal);
  // What the fake disk reports for stat: owner 0, group 104, mode 0640. The real file belongs to
  // whoever runs the tests, so its own values would be of no use here.
  disk->shown[paths.resolvConf] = {0, 104, 0640};
  apply();
  EXPECT_EQ(resolvConfText(), kTwoServers);
  EXPECT_EQ(readText(paths.resolvBackup()), kOriginal);
  EXPECT_EQ(fs::status(paths.resolvBackup()).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(paths.resolvAbsent()));
  EXPECT_FALSE(fs::exists(paths.resolvBackup() + ".tmp"));
  EXPECT_FALSE(fs::exists(pending()));
  // The state file records that a backup is held, and the restore below has to set the flag back
  // to false.
  EXPECT_THAT(readText(paths.stateFile()), HasSubstr("\"dnsBackup\":true"));
  EXPECT_THAT(lines(),
              ElementsAre("ip -4 route replace unreachable 198.18.0.1/32 table 28101 proto 157",
                          "ip -4 rule add to 198.18.0.1/32 lookup main suppress_prefixlength 0 pref 5090",
                          "ip -4 rule add to 198.18.0.1/32 lookup 28101 pref 5091",
                          "ip -4 route replace unreachable 198.18.0.2/32 table 28101 proto 157",
                          "ip -4 rule add to 198.18.0.2/32 lookup main suppress_prefixlength 0 pref 5090",
                          "ip -4 rule add to 198.18.0.2/32 lookup 28101 pref 5091"));
  // The old file's owner and mode go to its replacement by system calls, no
  // stat, chown or chmod program.
  EXPECT_THAT(fileCalls(), ElementsAre("stat " + paths.resolvConf, "owner 0:104 " + pending(),
                                       "mode 640 " + pending(), "mode 644 " + paths.resolvConf));
  EXPECT_FALSE(view().dns().resolvedInUse());
  // The original is on disk, private from its first byte, before it counts:
  // system calls, no chmod or sync program.
  const std::string backup = fs::weakly_canonical(paths.resolvBackup()).string() + ".tmp";
  const std::string stateDir = fs::weakly_canonical(paths.stateDir).string();
  const std::vector<std::string> storeCalls{"mode 600 " + backup, "flush " + backup, "flush " + stateDir};
  // Creating the state directory comes right before the three store calls, which makes it the
  // starting point for comparing them.
  const auto made = std::find(disk->calls.begin(), disk->calls.end(), "mode 700 " + stateDir);
  // At least four entries must be left from this point, the one found and three more. It also
  // fails when nothing was found, before the range below is built.
  ASSERT_GE(disk->calls.end() - made, 4);
  // The mode is set before the file is flushed, and the directory is flushed last, as a new name
  // in a directory is durable only once the directory itself is on disk.
  EXPECT_EQ(std::vector<std::string>(made + 1, made + 4), storeCalls);

  run(net.restoreDns());
  EXPECT_EQ(resolvConfText(), kOriginal);
  EXPECT_FALSE(fs::exists(paths.resolvBackup()));
  EXPECT_THAT(readText(paths.stateFile()), HasSubstr("\"dnsBackup\":false"));
}

// The backup step, one row of its decision table per case.
TEST_F(Dns, BackupStepKeepsWhatWasThereBeforeTheVpn) {
  const std::string header = "# Managed by quillbarrow-helper";
  // Carries the marker but is not a body the helper writes. It must be stored like any foreign
  // file, although isManagedResolvConf accepts it.
  const std::string foreignManaged = header + " by hand\nnameserver 10.1.1.1\n";
  const std::string olderBackup = "nameserver 203.0.113.9\n";
  // Exactly a helper body, but with a server that this test does not apply. It stands for the file
  // an earlier session left.
  const std::string earlierBody = managedResolvConf({"198.18.9.9"});
  const std::string warnEarlier =
      "resolv.conf is the file of an earlier VPN session and its original is not known: it stays after "
      "disconnect";
  struct Case {
    std::string name;
    std::optional<std::string> current;
    // An absent value means there is no backup file. An empty string is a different case: a backup
    // that exists and is empty.
    std::optional<std::string> backup;  // stored before
    bool absent;                        // marker stored before
    std::optional<std::string> backupAfter;
    bool absentAfter;
    bool warns;
  };
  // The rows follow one rule: a foreign file with content replaces whatever was stored, while a
  // missing, empty or helper-written file leaves stored state alone. With nothing stored, a
  // missing file sets the marker, an empty one is saved as empty, and a helper body can only be
  // warned about, as saving it would make the VPN's servers the original.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, false, std::nullopt, true, false},
      {"missing with marker", std::nullopt, std::nullopt, true, std::nullopt, true, false},
      // Deleted while connected: the original stays stored.
      {"missing with stored original", std::nullopt, olderBackup, false, olderBackup, false, false},
      {"foreign file", kOriginal, std::nullopt, false, kOriginal, false, false},
      {"foreign file replaces older state", kOriginal, std::nullopt, true, kOriginal, false, false},
      {"earlier session's body", earlierBody, std::nullopt, false, std::nullopt, false, true},
      {"managed by someone else", foreignManaged, std::nullopt, false, foreignManaged, false, false},
      {"managed with state", earlierBody, olderBackup, false, olderBackup, false, false},
      {"managed with marker", earlierBody, std::nullopt, true, std::nullopt, true, false},
      {"empty", std::string(), std::nullopt, false, std::string(), false, false},
      {"empty with state", std::string(), olderBackup, false, olderBackup, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No restore runs between rows, so the state directory and resolv.conf are removed to keep one
    // row's files from deciding the next.
    fs::remove_all(paths.stateDir);
    fs::remove(paths.resolvConf);
    log.clear();
    if (c.current) writeFile(paths.resolvConf, *c.current);
    if (c.backup) writeFile(paths.resolvBackup(), *c.backup);
    if (c.absent) writeFile(paths.resolvAbsent(), "");

    apply({"198.18.0.1"});
    // Whatever the backup step decided, even with a warning, the new servers are written.
    EXPECT_EQ(resolvConfText(), managedResolvConf({"198.18.0.1"}));
    if (c.backupAfter) {
      EXPECT_EQ(readText(paths.resolvBackup()), *c.backupAfter);
    } else {
      EXPECT_FALSE(fs::exists(paths.resolvBackup()));
    }
    EXPECT_EQ(fs::exists(paths.resolvAbsent()), c.absentAfter);
    EXPECT_EQ(log.texts(LogLevel::warn),
              c.warns ? std::vector<std::string>{warnEarlier} : std::vector<std::string>{});
  }
}

TEST_F(Dns, SecondApplyInTheSameSessionKeepsTheFirstBackup) {
  writeFile(paths.resolvConf, kOriginal);
  apply({"198.18.0.1"});
  apply({"198.18.0.7"});
  EXPECT_EQ(resolvConfText(), managedResolvConf({"198.18.0.7"}));
  EXPECT_EQ(readText(paths.resolvBackup()), kOriginal);
  run(net.restoreDns());
  EXPECT_EQ(resolvConfText(), kOriginal);
}

// On the second apply the file is missing, but an original is stored. Setting the marker then
// would make the restore delete resolv.conf rather than write the original back.
TEST_F(Dns, ReconnectAfterResolvConfWasDeletedStillRestoresTheOriginal) {
  writeFile(paths.resolvConf, kOriginal);
  apply({"198.18.0.1"});
  fs::remove(paths.resolvConf);
  apply({"198.18.0.1"});
  EXPECT_EQ(resolvConfText(), managedResolvConf({"198.18.0.1"}));
  EXPECT_FALSE(fs::exists(paths.resolvAbsent()));
  run(net.restoreDns());
  EXPECT_EQ(resolvConfText(), kOriginal);
}

TEST_F(Dns, BackupThatCannotBeStoredLeavesResolvConfAlone) {
  writeFile(paths.resolvConf, kOriginal);
  fs::create_directories(paths.stateDir);
  const std::string backup = fs::weakly_canonical(paths.resolvBackup()).string() + ".tmp";
  // Makes one call, the mode change on the backup's temporary, fail as on a read-only file system.
  // The key is the text of the call and has to match it exactly.
  disk->failing = {{"mode 600 " + backup, EROFS}};
  try {
    apply();
    ADD_FAILURE() << "no failure";
  } catch (const NetworkSetupException& e) {
    EXPECT_EQ(e.message(), "the helper cannot write to " + paths.stateDir + ": DNS was not changed");
  }
  // The backup comes before the replacement, so its failure leaves the host's file untouched and
  // neither a temporary nor a partial backup behind.
  EXPECT_EQ(resolvConfText(), kOriginal);
  EXPECT_FALSE(fs::exists(paths.resolvBackup() + ".tmp"));
  EXPECT_FALSE(fs::exists(paths.resolvBackup()));
}

// Owner and mode are taken over where possible, but no failure among them may stop the
// replacement, as the host would then keep its old servers.
TEST_F(Dns, OwnerAndModeOfTheOldFileGoToTheReplacement) {
  struct Case {
    std::string name;
    bool fileThere;
    std::optional<testing::FakeDisk::Shown> shown;
    std::map<std::string, int> failing;  // "%r": resolv.conf, "%p": its replacement
    std::vector<std::string> then;       // after the stat
  };
  // A refused owner does not stop the mode from being copied. When stat fails or shows a mode
  // below 0100, such as 044, neither value is trusted: no owner is set and the pending file gets
  // 0644.
  const Case cases[] = {
      {"read", true, testing::FakeDisk::Shown{1000, 1000, 0600}, {}, {"owner 1000:1000 %p", "mode 600 %p"}},
      {"four digits", true, testing::FakeDisk::Shown{0, 0, 02640}, {}, {"owner 0:0 %p", "mode 2640 %p"}},
      {"owner refused",
       true,
       testing::FakeDisk::Shown{0, 104, 0640},
       {{"owner 0:104 %p", EPERM}},
       {"owner 0:104 %p", "mode 640 %p"}},
      {"stat fails", true, std::nullopt, {{"stat %r", EACCES}}, {"mode 644 %p"}},
      {"mode below 0100", true, testing::FakeDisk::Shown{1000, 1000, 044}, {}, {"mode 644 %p"}},
      {"no file", false, std::nullopt, {}, {"mode 644 %p"}},
  };
  // Puts the real path in place of the two-character mark, since the table cannot know the
  // temporary directory. Each text holds at most one mark.
  auto named = [this](std::string text) {
    for (const auto& [mark, path] : {std::pair{"%p", pending()}, std::pair{"%r", paths.resolvConf}})
      if (auto at = text.find(mark); at != std::string::npos) text.replace(at, 2, path);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.stateDir);
    fs::remove(paths.resolvConf);
    if (c.fileThere) writeFile(paths.resolvConf, kOriginal);
    disk->calls.clear();
    disk->shown.clear();
    disk->failing.clear();
    if (c.shown) disk->shown[paths.resolvConf] = *c.shown;
    for (const auto& [text, error] : c.failing) disk->failing[named(text)] = error;
    runner->runs.clear();
    apply();
    // The stat is tried in every row, even without a file, and the final 0644 follows in every
    // row. The table holds just what happens in between.
    std::vector<std::string> expected{"stat " + paths.resolvConf};
    for (const auto& line : c.then) expected.push_back(named(line));
    expected.push_back("mode 644 " + paths.resolvConf);
    EXPECT_EQ(fileCalls(), expected);
    EXPECT_EQ(resolvConfText(), kTwoServers) << "the replacement is in place whatever its owner and mode";
    EXPECT_EQ(fs::status(paths.resolvConf).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(pending()));
    // The same work done by external programs would show up here.
    EXPECT_THAT(lines(),
                Not(Contains(AnyOf(StartsWith("stat "), StartsWith("chown "), StartsWith("chmod ")))));
  }
}

// A newly created file can carry another SELinux label than the one policy sets for resolv.conf.
// The relabelling therefore runs last, on the file in place, and its failure is only logged.
TEST_F(Dns, ReplacementIsRelabelledWhenRestoreconIsThere) {
  programs["restorecon"] = "/sbin/restorecon";
  runner->otherwise(
      [](const FakeRun& r) { return base(r.program) == "restorecon" ? failed(1) : CommandResult{}; });
  apply();
  EXPECT_EQ(lines().back(), "restorecon " + paths.resolvConf);
  EXPECT_EQ(runner->runs.back()->options.timeout, 3s);
  EXPECT_THAT(log.texts(LogLevel::warn), ElementsAre("restorecon on resolv.conf failed"));
}

// The pending path is taken by a folder with content, which can be neither opened for writing nor
// removed by a plain remove. The helper then overwrites resolv.conf itself, and the backup must
// already be stored by then.
TEST_F(Dns, PendingFileThatCannotBeWrittenFallsBackToWritingInPlace) {
  writeFile(paths.resolvConf, kOriginal);
  // Something that is not a file sits where the pending file goes.
  fs::create_directories(pending() + "/blocked");
  apply();
  EXPECT_EQ(resolvConfText(), kTwoServers);
  EXPECT_EQ(readText(paths.resolvBackup()), kOriginal);
  EXPECT_THAT(fileCalls(), ElementsAre("mode 644 " + paths.resolvConf)) << "written in place, no owner taken";
}

// Renaming a new file over the link would replace the link itself and cut the host off from the
// file it points to. Both apply and restore write through the link instead, and the backup holds
// the target's text.
TEST_F(Dns, SymbolicLinkIsWrittenThroughAndStays) {
  std::string target = dir.path() + "/run/systemd/resolve/resolv.conf";
  writeFile(target, kOriginal);
  fs::create_symlink(target, paths.resolvConf);
  apply();
  EXPECT_TRUE(fs::is_symlink(paths.resolvConf));
  EXPECT_EQ(readText(target), kTwoServers);
  EXPECT_EQ(readText(paths.resolvBackup()), kOriginal);
  EXPECT_THAT(fileCalls(), ElementsAre("mode 644 " + paths.resolvConf)) << "written through, no owner taken";

  run(net.restoreDns());
  EXPECT_TRUE(fs::is_symlink(paths.resolvConf));
  EXPECT_EQ(readText(target), kOriginal);
}

// With no file before the VPN there is nothing to store, so a marker is set. The restore reads it
// as "delete the file" and then removes the marker.
TEST_F(Dns, MachineWithoutResolvConfGetsItRemovedAgain) {
  apply();
  EXPECT_TRUE(fs::exists(paths.resolvAbsent()));
  EXPECT_EQ(resolvConfText(), kTwoServers);
  run(net.restoreDns());
  EXPECT_FALSE(fs::exists(paths.resolvConf));
  EXPECT_FALSE(fs::exists(paths.resolvAbsent()));
  EXPECT_THAT(readText(paths.stateFile()), HasSubstr("\"dnsBackup\":false"));
}

// A link whose target did not exist at connect: writing through the link
// made the target, so the restore takes it away again (otherwise the VPN's
// servers would stay the host's DNS after disconnect). The link stays.
TEST_F(Dns, LinkTargetTheHelperMadeIsRemovedAgain) {
  std::string target = dir.path() + "/run/systemd/resolve/stub-resolv.conf";
  // Makes the target's folder but not the target, so the link dangles: resolv.conf counts as
  // missing even though the link is there.
  fs::create_directories(fs::path(target).parent_path());
  fs::create_symlink(target, paths.resolvConf);
  apply();
  EXPECT_TRUE(fs::exists(paths.resolvAbsent()));
  EXPECT_EQ(readText(target), kTwoServers);

  run(net.restoreDns());
  EXPECT_TRUE(fs::is_symlink(paths.resolvConf));
  // symlink_status does not follow links, so this shows that no entry of any kind is left at the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_FALSE(fs::exists(paths.resolvAbsent()));
  EXPECT_THAT(log.texts(LogLevel::info), IsEmpty());
}

// The marker alone would ask for deletion. The restore also requires the text to pass the strict
// body check, so an added option or an emptied file stays.
TEST_F(Dns, RestoreNeverDeletesWhatIsNotExactlyTheHelpersFile) {
  std::string target = dir.path() + "/elsewhere/resolv.conf";
  struct Case {
    std::string name;
    std::function<void()> place;
    std::string info;
  };
  const Case cases[] = {
      {"link to an edited managed file",
       [&] {
         writeFile(target, kTwoServers + "options edns0\n");
         fs::create_symlink(target, paths.resolvConf);
       },
       "resolv.conf is not exactly the file the helper wrote: it is left in place"},
      {"edited managed file", [&] { writeFile(paths.resolvConf, kTwoServers + "options edns0\n"); },
       "resolv.conf is not exactly the file the helper wrote: it is left in place"},
      {"empty file", [&] { writeFile(paths.resolvConf, ""); },
       "resolv.conf is not exactly the file the helper wrote: it is left in place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target, so the target is deleted on its own. Removing a path that
    // does not exist is no error.
    fs::remove(paths.resolvConf);
    fs::remove(target);
    log.clear();
    // Sets the marker by hand, as after connecting on a machine without resolv.conf, and no backup
    // exists beside it.
    writeFile(paths.resolvAbsent(), "");
    c.place();
    auto before = readText(paths.resolvConf);
    run(net.restoreDns());
    EXPECT_EQ(readText(paths.resolvConf), before);
    // The marker goes even though the file stays. Left behind, it could make a later restore act
    // on a session long over.
    EXPECT_FALSE(fs::exists(paths.resolvAbsent()));
    EXPECT_THAT(log.texts(LogLevel::info), ElementsAre(c.info));
  }
}

// A file that no longer carries the helper's text was changed during the session and is newer than
// the backup. Writing the backup over it would undo the user's change.
TEST_F(Dns, RestoreKeepsTheUsersNewFileAndDropsTheSavedOne) {
  writeFile(paths.resolvConf, kOriginal);
  apply();
  writeFile(paths.resolvConf, "nameserver 9.9.9.9\n");
  run(net.restoreDns());
  EXPECT_EQ(resolvConfText(), "nameserver 9.9.9.9\n");
  EXPECT_FALSE(fs::exists(paths.resolvBackup()));
  EXPECT_THAT(
      log.texts(LogLevel::info),
      ElementsAre(
          "resolv.conf was changed while the VPN had it: keeping it, the stored original is dropped"));
}

// A vanished file is not taken for a change by the user: with a stored original the host would
// otherwise be left without DNS settings.
TEST_F(Dns, RestoreWritesTheOriginalBackWhenResolvConfVanished) {
  writeFile(paths.resolvConf, kOriginal);
  apply();
  fs::remove(paths.resolvConf);
  run(net.restoreDns());
  EXPECT_EQ(resolvConfText(), kOriginal);
  EXPECT_FALSE(fs::exists(paths.resolvBackup()));
  EXPECT_THAT(log.texts(LogLevel::info),
              ElementsAre("resolv.conf is gone: the stored original is written back"));

  // Only the marker and no file: nothing to do, the marker goes.
  fs::remove(paths.resolvConf);
  writeFile(paths.resolvAbsent(), "");
  run(net.restoreDns());
  EXPECT_FALSE(fs::exists(paths.resolvConf));
  EXPECT_FALSE(fs::exists(paths.resolvAbsent()));
  // The log was not cleared, so the first message is still in the list. The new one names the case
  // in which the marker was all there was.
  EXPECT_THAT(log.texts(LogLevel::info),
              ElementsAre("resolv.conf is gone: the stored original is written back",
                          "resolv.conf is gone: nothing is written back, the stored original is dropped"));
}

// The state directory has to be writable because an original could not be stored otherwise. The
// check makes the directory, tries a write and leaves no test file behind.
TEST_F(Dns, SetupCheckNeedsAWritableStateDirectoryUnlessResolvedAnswers) {
  run(net.checkSetup());
  EXPECT_TRUE(fs::is_directory(paths.stateDir));
  EXPECT_FALSE(fs::exists(paths.stateDir + "/.write-test"));

  // A file where the state directory should be: nothing can be written.
  fs::remove_all(paths.stateDir);
  // An ordinary file now takes the directory's path, so the directory cannot be created. This
  // fails for root as well, which a permission bit would not ensure.
  writeFile(paths.stateDir, "");
  try {
    run(net.checkSetup());
    ADD_FAILURE() << "no failure";
  } catch (const NetworkSetupException& e) {
    EXPECT_EQ(e.message(), "the helper cannot write to " + paths.stateDir + ": DNS cannot be changed");
  }
  // Once systemd-resolved answers, resolv.conf is not touched and nothing needs storing, so the
  // same broken state directory no longer matters.
  withResolved();
  run(net.checkSetup());
  EXPECT_EQ(lines().back(), "resolvectl status");
}

// ---- start-up recovery ----

TEST_F(Dns, CrashRecoveryDeletesLeftoversAndWritesTheBackupBack) {
  writeFile(paths.resolvConf, kTwoServers);
  writeFile(paths.resolvBackup(), kOriginal);
  writeFile(paths.resolvBackup() + ".tmp", "half");
  writeFile(pending(), "half");
  writeFile(paths.legacyResolvBackup(), "nameserver 203.0.113.1\n");
  run(view().dns().recoverAfterCrash());
  EXPECT_EQ(resolvConfText(), kOriginal);
  for (auto gone :
       {paths.resolvBackup(), paths.resolvBackup() + ".tmp", pending(), paths.legacyResolvBackup()})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_THAT(log.texts(LogLevel::info), ElementsAre("restoring DNS configuration left by a previous run"));
}

// With no backup in the current place, the one at the older location is used and then deleted.
TEST_F(Dns, CrashRecoveryUsesTheOlderBackupLocation) {
  writeFile(paths.resolvConf, kTwoServers);
  writeFile(paths.legacyResolvBackup(), kOriginal);
  run(view().dns().recoverAfterCrash());
  EXPECT_EQ(resolvConfText(), kOriginal);
  EXPECT_FALSE(fs::exists(paths.legacyResolvBackup()));
  EXPECT_THAT(log.texts(LogLevel::info), ElementsAre("restoring DNS configuration left by a previous run"));
}

// There is no backup in either case, so recovery must not guess. An edited body belongs to whoever
// edited it, although it starts with the marker.
TEST_F(Dns, CrashRecoveryLeavesAForeignOrManagedButEditedFileAlone) {
  for (std::string text : {kOriginal, kTwoServers + "search lan\n"}) {
    writeFile(paths.resolvConf, text);
    // A tool that could rewrite the file is installed, so the empty list of runs shows a decision
    // and not a lack of tools.
    programs["resolvconf"] = "/sbin/resolvconf";
    run(view().dns().recoverAfterCrash());
    EXPECT_EQ(resolvConfText(), text);
    EXPECT_THAT(runner->runs, IsEmpty());
  }
}

// ---- regeneration of the system's own file ----

TEST_F(Dns, ResolvconfThatRewritesTheFileEndsRegeneration) {
  writeFile(paths.resolvConf, kTwoServers);
  // nmcli is installed as well but must not be asked, since the first tool already brought back a
  // foreign file.
  programs = {{"resolvconf", "/sbin/resolvconf"}, {"nmcli", "/usr/bin/nmcli"}};
  // The tool's file appears 600 ms after it was asked: the fourth read sees it.
  runner->otherwise([this](const FakeRun&) {
    // Started as a task of its own because the command returns at once while its effect comes
    // later. Reads at 0, 250 and 500 ms still find the old text, and the read at 750 ms finds the
    // new one.
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          co_await rt::sleepFor(600ms);
          writeFile(paths.resolvConf, "nameserver 192.168.1.1\n");
        },
        boost::asio::detached);
    return CommandResult{};
  });
  auto start = rt::LoopClock::now();
  run(view().dns().recoverAfterCrash());
  EXPECT_EQ(rt::LoopClock::now() - start, 750ms);
  EXPECT_THAT(lines(), ElementsAre("resolvconf -u"));
  EXPECT_EQ(runner->runs[0]->options.timeout, 5s);
  EXPECT_EQ(resolvConfText(), "nameserver 192.168.1.1\n");
  EXPECT_THAT(log.texts(LogLevel::info),
              ElementsAre("resolv.conf was the file of an earlier VPN session without a "
                          "known original: resolvconf wrote the system's file again"));
  EXPECT_THAT(log.texts(LogLevel::warn), IsEmpty());
}

// A tool that removes the file without writing a new one would leave the host with none. The
// helper's text is put back before the next tool is asked, since old servers are still better than
// an empty place.
TEST_F(Dns, ToolThatOnlyDeletesTheFileGetsTheHelpersBodyBack) {
  writeFile(paths.resolvConf, kTwoServers);
  programs = {{"resolvconf", "/sbin/resolvconf"}, {"nmcli", "/usr/bin/nmcli"}};
  runner->otherwise([this](const FakeRun& r) {
    if (base(r.program) == "resolvconf") fs::remove(paths.resolvConf);
    // nmcli is first asked whether NetworkManager runs. Only the answer "running" leads to the
    // reload.
    if (r.args == std::vector<std::string>{"-t", "-f", "RUNNING", "general"}) return printed("running\n");
    return CommandResult{};
  });
  auto start = rt::LoopClock::now();
  run(view().dns().recoverAfterCrash());
  EXPECT_EQ(resolvConfText(), kTwoServers);
  // nmcli ran but left the file managed: read 8 times, 250 ms apart.
  EXPECT_EQ(rt::LoopClock::now() - start, 1750ms);
  EXPECT_THAT(lines(),
              ElementsAre("resolvconf -u", "nmcli -t -f RUNNING general", "nmcli general reload dns-rc"));
  // These calls come from putting the body back. The stat finds no file, so no owner is taken over
  // and the pending file gets 0644.
  EXPECT_THAT(fileCalls(), ElementsAre("stat " + paths.resolvConf, "mode 644 " + pending(),
                                       "mode 644 " + paths.resolvConf));
  EXPECT_THAT(log.texts(LogLevel::warn),
              ElementsAre("resolv.conf is the file of an earlier VPN session and its "
                          "original is not known: it is left as it is"));
}

// Tools that do not apply are passed over without waiting. With none left, the file stays as it is
// and a single warning tells of it.
TEST_F(Dns, NmcliThatIsNotRunningIsNotAskedAndNoToolMeansTheFileStays) {
  writeFile(paths.resolvConf, kTwoServers);
  programs = {{"nmcli", "/usr/bin/nmcli"}, {"systemctl", "/usr/bin/systemctl"}};
  runner->otherwise([](const FakeRun&) { return printed("asleep\n"); });
  run(view().dns().recoverAfterCrash());
  // Not a link to systemd-resolved's file: systemctl is not asked either.
  EXPECT_THAT(lines(), ElementsAre("nmcli -t -f RUNNING general"));
  EXPECT_EQ(resolvConfText(), kTwoServers);
  EXPECT_EQ(log.texts(LogLevel::warn).size(), 1u);
}

TEST_F(Dns, RegenerationStopsWhenItsBudgetIsSpent) {
  std::string stub = dir.path() + "/run/systemd/resolve/stub-resolv.conf";
  writeFile(stub, kTwoServers);
  // The link to systemd-resolved's stub file is what makes systemctl a candidate, unlike in the
  // test above with its plain file.
  fs::create_symlink(stub, paths.resolvConf);
  programs = {
      {"resolvconf", "/sbin/resolvconf"}, {"nmcli", "/usr/bin/nmcli"}, {"systemctl", "/bin/systemctl"}};
  // Each command takes 4.5 s, just under the 5 s that resolvconf gets, so the earlier ones finish
  // by themselves and the overall budget of 20 s is what cuts the last one short.
  runner->delay = 4500ms;
  runner->otherwise(
      [](const FakeRun& r) { return r.args[0] == "-t" ? printed("running") : CommandResult{}; });
  auto start = rt::LoopClock::now();
  run(view().dns().recoverAfterCrash());
  // resolvconf 4.5 s + 1.75 s of reads, nmcli 4.5 s, its reload 4.5 s + 1.75 s:
  // systemctl gets the last 3 s and is cut off there.
  EXPECT_EQ(rt::LoopClock::now() - start, 20s);
  EXPECT_THAT(lines(), ElementsAre("resolvconf -u", "nmcli -t -f RUNNING general",
                                   "nmcli general reload dns-rc", "systemctl try-restart systemd-resolved"));
  EXPECT_EQ(runner->runs.back()->options.timeout, 3s);
  EXPECT_EQ(readText(stub), kTwoServers);
  EXPECT_EQ(log.texts(LogLevel::warn).size(), 1u);
}

// A write that fails after the temporary is made (here the rename, over a
// folder in the backup's place) leaves no temporary behind, and the log
// names what failed.
TEST_F(Dns, ABackupWriteThatFailsLateLeavesNoTemporaryAndSaysWhy) {
  // A foreign file without stored state, so the apply has to store a backup, and that is the step
  // that fails.
  writeFile(paths.resolvConf, kOriginal);
  fs::create_directories(paths.resolvBackup() + "/x");
  EXPECT_THROW(apply(), NetworkSetupException);
  EXPECT_EQ(resolvConfText(), kOriginal);
  EXPECT_FALSE(fs::exists(paths.resolvBackup() + ".tmp"));
  // Compares just the start of the line, as the rest gives the reason of the failed call. Other
  // warnings may stand beside it.
  bool named = false;
  for (const auto& line : log.texts(LogLevel::warn))
    named = named || line.starts_with("the original resolv.conf could not be stored: ");
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace qb::helper
