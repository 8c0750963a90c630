/*
 * Checks how the current power profile is found on Linux, with command runs faked and system files
 * written to a temporary tree. LinuxPowerSave asks the profile daemon through busctl, and where
 * that gives no usable answer it reads the state files of TLP or tuned. Each test queues command
 * replies or writes files, then compares the profile together with the text naming its source.
 * Queued replies are used in order, and the recorded runs show how many bus names were tried.
 */
#include "helper/client/power_profile.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::FakeCommandRunner;
using testing::FakeReply;
using testing::FakeRun;
using testing::TempTree;
namespace asio = boost::asio;

// The parser takes an "s", with or without a "v" before it, then blanks and one quoted, non-empty
// string. It judges the form only: "anything else" passes here, and whether a name is a known
// profile is decided later, as the "turbo" case below shows.
TEST(ParseBusctlProfile, VariantOfOneString) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // The refused texts each break one part of the form, such as no blank before the quote, a quote
  // inside the name, no closing quote or a word after it.
  const Case cases[] = {
      {"s \"power-saver\"", "power-saver"},
      {"v s \"power-saver\"", "power-saver"},
      {"v\t s  \"balanced\"  ", "balanced"},
      {"s \"anything else\"", "anything else"},
      {"s \"\"", std::nullopt},
      {"s\"balanced\"", std::nullopt},
      {"vs \"balanced\"", std::nullopt},
      {"s \"bal\"anced\"", std::nullopt},
      {"s \"balanced", std::nullopt},
      {"s \"balanced\" x", std::nullopt},
      {"i 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseBusctlProfile(c.text), c.name);
  }
}

// The runner and the files are declared before the reader that is built from them, and the tree
// before the files that use its root.
class LinuxPowerSaveTest : public ::testing::Test {
 protected:
  std::optional<PowerProfileReading> readProfile() {
    return qb::testing::runFor(io, power.readProfile(), 10s);
  }
  // Three outcomes: true for power saving, false for another profile, including an unknown one,
  // and absent when no source gave a reading.
  std::optional<bool> readPowerSave() { return qb::testing::runFor(io, power.read(), 10s); }
  // The bus name follows three options and the word "call", hence index 4.
  std::string busName(const FakeRun& call) const { return call.args.at(4); }

  TempTree tree;
  asio::io_context io;
  // The reply for runs with nothing queued. The "busctl missing" case queues one result but
  // expects two calls, so the second gets this one.
  FakeCommandRunner runner{FakeReply::missing()};
  LinuxDeviceFiles files{tree.root()};
  LinuxPowerSave power{runner, files};
};

TEST_F(LinuxPowerSaveTest, DaemonAnswerOverTheBus) {
  runner.queue(answer(0, "v s \"power-saver\"\n"));
  EXPECT_EQ(readProfile(),
            (PowerProfileReading{PowerProfile::powerSaver, "power-profiles-daemon:power-saver"}));
  ASSERT_EQ(runner.runs.size(), 1u);
  // The exact command matters. Without "--auto-start=no" a mere read could start the daemon, and
  // "ss" announces the two strings that Get takes, an interface and a property.
  const std::vector<std::string> expected{"--system",
                                          "--auto-start=no",
                                          "--timeout=2",
                                          "call",
                                          "org.freedesktop.UPower.PowerProfiles",
                                          "/org/freedesktop/UPower/PowerProfiles",
                                          "org.freedesktop.DBus.Properties",
                                          "Get",
                                          "ss",
                                          "org.freedesktop.UPower.PowerProfiles",
                                          "ActiveProfile"};
  EXPECT_EQ(runner.runs[0]->program, "busctl");
  EXPECT_EQ(runner.runs[0]->args, expected);
  // The runner has its own limit beside busctl's "--timeout=2", which bounds the whole command and
  // not just the bus call.
  EXPECT_EQ(runner.runs[0]->options.timeout, 2s);

  const std::pair<std::string, std::optional<bool>> profiles[] = {
      {"balanced", false}, {"performance", false}, {"power-saver", true}};
  for (const auto& [name, saving] : profiles) {
    runner.queue(answer(0, "s \"" + name + "\""));
    EXPECT_EQ(readPowerSave(), saving) << name;
  }
}

// A failed run moves on to the next bus name, and the one that answered is kept for later reads.
// The third run goes straight to candidate 1; starting over at candidate 0 would use up the queued
// reply on the wrong name.
TEST_F(LinuxPowerSaveTest, TheCandidateThatAnsweredIsAskedFirstNextTime) {
  runner.queue(answer(1, ""));  // no such name on the bus
  runner.queue(answer(0, "s \"balanced\""));
  EXPECT_EQ(readProfile(), (PowerProfileReading{PowerProfile::balanced, "power-profiles-daemon:balanced"}));
  ASSERT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(busName(*runner.runs[0]), "org.freedesktop.UPower.PowerProfiles");
  EXPECT_EQ(busName(*runner.runs[1]), std::string(LinuxPowerSave::kBusCandidates[1].busName));
  EXPECT_EQ(runner.runs[1]->args.at(5), std::string(LinuxPowerSave::kBusCandidates[1].objectPath));
  EXPECT_EQ(runner.runs[1]->args.at(9), runner.runs[1]->args.at(4)) << "the interface is the bus name";
  EXPECT_EQ(power.preferredCandidate(), 1);

  runner.queue(answer(0, "s \"performance\""));
  EXPECT_EQ(readPowerSave(), false);
  ASSERT_EQ(runner.runs.size(), 3u);
  EXPECT_EQ(busName(*runner.runs[2]), std::string(LinuxPowerSave::kBusCandidates[1].busName));
}

TEST_F(LinuxPowerSaveTest, FallsBackToTlpAndTunedWhenTheBusGivesNothing) {
  // Stays in place for all cases, so each one must end in the same "tlp:2" reading, however the
  // bus failed.
  tree.write("/run/tlp/last_pwr", "2 0\n");
  struct Case {
    std::string name;
    std::vector<CommandResult> bus;
    // Two calls when busctl itself failed, timed out or was cancelled, as the other name may still
    // work. One call when it exited with 0 but gave nothing usable, because something did answer.
    std::size_t calls;
  };
  const Case cases[] = {
      {"busctl missing", {{127, "", "No such file or directory", false, false}}, 2},
      {"busctl timed out", {{-1, "", "", true, false}, {-1, "", "", true, false}}, 2},
      {"busctl cancelled", {{-1, "", "", false, true}, {-1, "", "", false, true}}, 2},
      {"an unknown profile name", {{0, "s \"turbo\"", "", false, false}}, 1},
      {"unparsable output", {{0, "garbage", "", false, false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner is shared by the cases, so its record is emptied to count each case alone.
    runner.runs.clear();
    for (const auto& r : c.bus) runner.queue([r](const FakeRun&) { return r; });
    EXPECT_EQ(readProfile(), (PowerProfileReading{PowerProfile::powerSaver, "tlp:2"}));
    EXPECT_EQ(runner.runs.size(), c.calls) << "a non-matching answer does not try the other candidate";
    // Drops replies a case left unused, which would otherwise answer the next case.
    runner.clearQueue();
  }
}

// An exception from the runner doesn't reach the caller and, unlike a failed exit code, doesn't
// lead to the second bus name. The reading then comes from the TLP file.
TEST_F(LinuxPowerSaveTest, ARunnerThatThrowsGivesNoDaemonReading) {
  tree.write("/run/tlp/last_pwr", "1\n");
  runner.queue([](const FakeRun&) -> CommandResult { throw std::runtime_error("spawn failed"); });
  EXPECT_EQ(readProfile(), (PowerProfileReading{PowerProfile::balanced, "tlp-legacy:1"}));
  EXPECT_EQ(runner.runs.size(), 1u) << "an error ends the daemon's turn at once";
}

TEST_F(LinuxPowerSaveTest, NoBusToReachStartsNoBusctl) {
  tree.write("/run/tlp/last_pwr", "2 0\n");
  bool reachable = false;
  // The check is asked again on every read: the same object skips busctl while it says false and
  // uses it once it says true.
  LinuxPowerSave checked{runner, files, [&] { return reachable; }};
  EXPECT_EQ(qb::testing::runFor(io, checked.readProfile(), 10s),
            (PowerProfileReading{PowerProfile::powerSaver, "tlp:2"}));
  EXPECT_TRUE(runner.runs.empty());

  reachable = true;
  runner.queue(answer(0, "s \"balanced\""));
  // The TLP file still says power saver, so this result also shows that the daemon's answer goes
  // before it.
  EXPECT_EQ(qb::testing::runFor(io, checked.readProfile(), 10s),
            (PowerProfileReading{PowerProfile::balanced, "power-profiles-daemon:balanced"}));
  EXPECT_EQ(runner.runs.size(), 1u);
}

// A non-empty address is enough for a yes, whatever is at the default socket. Without one, the
// answer depends on the socket path.
TEST_F(LinuxPowerSaveTest, TheBusMayAnswerUnlessNothingIsAtItsSocket) {
  const std::string socket = tree.root() + "/run/dbus/system_bus_socket";
  EXPECT_FALSE(systemBusMayAnswer(std::nullopt, socket));
  EXPECT_FALSE(systemBusMayAnswer(std::string(), socket)) << "an empty address is no address";
  EXPECT_TRUE(systemBusMayAnswer(std::string("unix:path=/elsewhere"), socket))
      << "busctl is asked where it goes";
  // An ordinary empty file will do, so the path's presence is what counts and no connection is
  // tried.
  tree.write("/run/dbus/system_bus_socket", "");
  EXPECT_TRUE(systemBusMayAnswer(std::nullopt, socket));
}

TEST_F(LinuxPowerSaveTest, TlpFile) {
  struct Case {
    std::string text;
    std::optional<PowerProfileReading> reading;
  };
  // With two fields the first picks the profile: 0 performance, 1 balanced, 2 power saver. A lone
  // field is the legacy form, where both 0 and 1 mean balanced and 2 is refused. Three fields or
  // none give no reading.
  const Case cases[] = {
      {"2 0\n", PowerProfileReading{PowerProfile::powerSaver, "tlp:2"}},
      {"1  1", PowerProfileReading{PowerProfile::balanced, "tlp:1"}},
      {"0 1", PowerProfileReading{PowerProfile::performance, "tlp:0"}},
      {"3 1", std::nullopt},
      {"1\n", PowerProfileReading{PowerProfile::balanced, "tlp-legacy:1"}},
      {"0", PowerProfileReading{PowerProfile::balanced, "tlp-legacy:0"}},
      {"2", std::nullopt},
      {"2 0 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The file is replaced under the same reader, so a reading kept from the case before would
    // fail the test.
    tree.write("/run/tlp/last_pwr", c.text);
    EXPECT_EQ(readProfile(), c.reading);
  }
}

TEST_F(LinuxPowerSaveTest, TunedProfileWhileTheDaemonRuns) {
  struct Case {
    std::string text;
    std::optional<PowerProfileReading> reading;
  };
  const std::string longName(60, 'x');
  // A known word inside a longer name is enough, as in "laptop-powersave-custom", but case counts:
  // "Balanced" is unknown. An unknown name is still reported, cut to 48 characters, so 60 become
  // 48 after "tuned:". A blank file gives no reading.
  const Case cases[] = {
      {"laptop-powersave-custom\n",
       PowerProfileReading{PowerProfile::powerSaver, "tuned:laptop-powersave-custom"}},
      {"throughput-performance",
       PowerProfileReading{PowerProfile::performance, "tuned:throughput-performance"}},
      {"balanced", PowerProfileReading{PowerProfile::balanced, "tuned:balanced"}},
      {"Balanced", PowerProfileReading{PowerProfile::unknown, "tuned:Balanced"}},
      {longName, PowerProfileReading{PowerProfile::unknown, "tuned:" + std::string(48, 'x')}},
      {"  \n", std::nullopt},
  };
  // The profile file counts only while this pid file exists.
  tree.write("/run/tuned/tuned.pid", "1234\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tree.write("/etc/tuned/active_profile", c.text);
    EXPECT_EQ(readProfile(), c.reading);
  }
  tree.write("/etc/tuned/active_profile", "virtual-guest");
  EXPECT_EQ(readPowerSave(), false) << "an unknown profile is not power saving";

  // The profile file still names "virtual-guest", so the missing pid file alone turns the answer
  // from false into absent.
  tree.remove("/run/tuned/tuned.pid");
  EXPECT_EQ(readProfile(), std::nullopt) << "a stopped daemon's profile is not in force";
  EXPECT_EQ(readPowerSave(), std::nullopt);
}

}  // namespace
}  // namespace qb::helper
