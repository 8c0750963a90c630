/*
 * Runs the status watch command against a scripted helper link and checks its lines, exit codes
 * and cleanup, then checks the speed meter by itself. WatchCli gives the first status as the
 * answer to a call; printing that line triggers the remaining statuses as events, so the console's
 * output hook is what moves a test forward. The clock is fixed, so the expected rates follow from
 * the sampledAt and byte values written into the statuses.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cli/tests/cli_fakes.hpp"
#include "cli/tests/fake_helper.hpp"
#include "qb_core/speed/speed_meter.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::cli {
namespace {

using testing::ScriptedHelperChannel;
namespace bj = boost::json;

constexpr std::int64_t kT0 = 1772359230000;  // 2026-03-01T10:00:30Z

bj::object connected(std::int64_t since, std::int64_t at, std::int64_t in, std::int64_t out) {
  return bj::object{{"state", "connected"}, {"serverId", "buc-1"}, {"connectedSince", since},
                    {"sampledAt", at},      {"bytesIn", in},       {"bytesOut", out}};
}

// A helper that answers "currentStatus" with the first status, then sends
// the others as events, then hangs up when told to.
struct WatchCli : testing::FakeCli {
  // The scripted engine is given this list too, which lets the hook and the tests reach the link
  // that the command opened.
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedHelperChannel>>> links =
      std::make_shared<std::vector<std::shared_ptr<ScriptedHelperChannel>>>();

  // statuses must hold at least one entry, as front() becomes the first answer. The hook below
  // captures this, so the object has to stay where it was built.
  WatchCli(const std::vector<bj::object>& statuses, bool hangUp, std::size_t interruptAfterLines) {
    deps.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kT0)); };
    // "currentStatus" answers the first status; the others follow as events
    // once its line is out, then the link ends when asked.
    deps.connectEngine =
        testing::scriptedEngine(links, [first = statuses.front()](const helper::IpcRequest& r) {
          if (r.method != "currentStatus") return ScriptedHelperChannel::Reply(bj::value(nullptr));
          return ScriptedHelperChannel::Reply(bj::value(first));
        });
    // statuses is captured by copy: the tests pass a temporary, and the hook runs later, during
    // run().
    console->afterOut = [this, statuses, hangUp, interruptAfterLines] {
      const auto lines =
          static_cast<std::size_t>(std::count(console->outText.begin(), console->outText.end(), '\n'));
      // The test is for equality, so that output after the first line does not send the events a
      // second time.
      if (lines == 1) {
        // The first line is the answer to "currentStatus": now the events.
        for (std::size_t i = 1; i < statuses.size(); ++i) links->back()->sendStatus(statuses[i]);
        if (hangUp) links->back()->hangUp();
      }
      // Sets the moment of Ctrl+C: 6 falls after the last status of the first test, while 100 is
      // out of reach for the four lines of the second.
      if (lines == interruptAfterLines && interrupt) interrupt();
    };
  }
};

TEST(CliWatch, CtrlCEndsWithZeroAndTheMeterRestartsOnANewSession) {
  qb::testing::TimeZoneScope utc("UTC");
  // The two start times differ, which is what tells the third status apart as a new session on the
  // same link.
  const std::int64_t s1 = kT0 - 60'000, s2 = kT0 + 1'500;
  WatchCli cli({connected(s1, kT0, 0, 0), connected(s1, kT0 + 1'000, 1'000, 500),
                connected(s2, kT0 + 2'000, 10, 10),                                       // a new session
                connected(s2, kT0 + 3'000, 1'010, 20), connected(s2, kT0 + 4'000, 5, 5),  // counters reset
                bj::object{{"state", "reconnecting"}}},
               false, 6);
  EXPECT_EQ(cli.run({"status", "--watch", "--json"}), 0);
  std::vector<bj::object> lines;
  std::string text = cli.console->outText;
  // Cuts the output at its newlines, one JSON object a line.
  for (std::size_t p = 0; (p = text.find('\n')) != std::string::npos; text.erase(0, p + 1))
    lines.push_back(bj::parse(text.substr(0, p)).as_object());
  ASSERT_EQ(lines.size(), 6u) << cli.console->outText;
  auto rates = [&](std::size_t i) { return std::pair(lines[i].at("downBps"), lines[i].at("upBps")); };
  EXPECT_EQ(rates(0), std::pair(bj::value(0), bj::value(0)));
  // 1,000 bytes in one second are 8,000 bits per second down, and 500 bytes are 4,000 up.
  EXPECT_EQ(rates(1), std::pair(bj::value(8000), bj::value(4000)));
  EXPECT_EQ(rates(2), std::pair(bj::value(0), bj::value(0))) << "a new connected-since starts from zero";
  // Measured from the new session's first sample: 1,010 - 10 bytes give 8,000 and 20 - 10 bytes
  // give 80.
  EXPECT_EQ(rates(3), std::pair(bj::value(8000), bj::value(80)));
  EXPECT_EQ(rates(4), std::pair(bj::value(0), bj::value(0))) << "a counter reset is no negative rate";
  EXPECT_FALSE(lines[5].contains("downBps"));
  EXPECT_EQ(lines[5].at("state"), "reconnecting");
  EXPECT_EQ(cli.console->errText, "");
  EXPECT_FALSE(cli.interrupt) << "Ctrl+C is given back when the watch ends";
  EXPECT_EQ(cli.links->front()->closes, 1);
}

TEST(CliWatch, TheLinkEndingIsExit8WithTheNoteAndTextLinesReadAsTheyShould) {
  qb::testing::TimeZoneScope utc("UTC");
  WatchCli cli({connected(kT0 - 5'000, kT0, 0, 0), connected(kT0 - 5'000, kT0 + 1'000, 125'000, 0),
                bj::object{{"state", "error"}, {"serverId", "buc-2"}, {"killSwitchHeld", true}},
                bj::object{{"state", "disconnected"}}},
               true, 100);
  // 125,000 bytes within one second are 1,000,000 bits, hence 1.0 Mbps. The time column stays the
  // same because it follows the fixed clock and not sampledAt.
  EXPECT_EQ(cli.run({"status", "-w"}), 8);
  EXPECT_EQ(cli.console->outText,
            "10:00:30  connected  buc-1  down 0 kbps, up 0 kbps\n"
            "10:00:30  connected  buc-1  down 1.0 Mbps, up 0 kbps\n"
            "10:00:30  error  buc-2  internal  kill switch held\n"
            "10:00:30  disconnected\n");
  EXPECT_EQ(cli.console->errText, "quillbarrow: lost the connection to the engine\n");
}

TEST(SpeedMeter, SamplesCloserThanHalfASecondAreSkipped) {
  SpeedMeter m;
  using T = std::chrono::sys_time<std::chrono::milliseconds>;
  m.add(T(std::chrono::milliseconds(0)), 0, 0);
  m.add(T(std::chrono::milliseconds(400)), 4000, 0);
  EXPECT_EQ(m.currentDown(), 0);
  // Measured from the sample at 0 ms, since the one at 400 ms left no trace: 1,000 bytes in one
  // second. Against the skipped count of 4,000 the difference would be negative. The meter counts
  // bytes here, not bits.
  m.add(T(std::chrono::milliseconds(1000)), 1000, 0);
  EXPECT_EQ(m.currentDown(), 1000);
  m.add(T(std::chrono::milliseconds(900)), 2000, 0);  // not after the last
  EXPECT_EQ(m.currentDown(), 1000);
}

}  // namespace
}  // namespace qb::cli
