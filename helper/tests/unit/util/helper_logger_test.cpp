/*
 * Checks how a log line is built and masked. A HelperLogger drops messages under its minimum
 * level, puts time and level before the text, masks the line through a shared Redactor and hands
 * it to a write function. The fixture supplies that function, which gathers the lines, and a clock
 * that returns a fixed time, so whole lines can be compared. formatLine and localNow are also
 * tested without a logger.
 */
#include "helper/util/helper_logger.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "qb_core/runtime/clock.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Built from local_days, so the parts are taken as local time and no time zone is applied.
HelperLogger::LocalTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return HelperLogger::LocalTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} +
                                 minutes{mi} + seconds{s} + microseconds{us}};
}

class HelperLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Redactor> redactor = std::make_shared<Redactor>(ShortNameCase::exact);
  std::vector<std::string> lines;
  HelperLogger::LocalTime now = at(2026, 3, 7, 9, 5, 3, 120000);
  // Both callbacks hold the fixture's this pointer, so a logger must not outlive its test. Loggers
  // made in one test share the redactor and append to the same lines.
  HelperLogger make(LogLevel minimum) {
    return HelperLogger(
        redactor, [this](const std::string& line) { lines.push_back(line); }, minimum,
        [this] { return now; });
  }
};

TEST_F(HelperLoggerTest, LineFormatIsExact) {
  // The fraction has three digits when the microseconds are whole milliseconds and six otherwise:
  // 120000 gives .120, 120450 gives .120450 and 1 gives .000001. INFO and WARN get an extra blank
  // so that the text starts in the same column as after DEBUG and ERROR.
  struct Case {
    HelperLogger::LocalTime time;
    LogLevel level;
    std::string line;
  } cases[] = {
      {at(2026, 3, 7, 9, 5, 3, 120000), LogLevel::info, "2026-03-07T09:05:03.120 INFO  hello"},
      {at(2026, 3, 7, 9, 5, 3, 120450), LogLevel::warn, "2026-03-07T09:05:03.120450 WARN  hello"},
      {at(2026, 12, 31, 23, 59, 59, 999999), LogLevel::error, "2026-12-31T23:59:59.999999 ERROR hello"},
      {at(2026, 1, 1, 0, 0, 0, 0), LogLevel::debug, "2026-01-01T00:00:00.000 DEBUG hello"},
      {at(2026, 1, 1, 0, 0, 0, 1), LogLevel::debug, "2026-01-01T00:00:00.000001 DEBUG hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(HelperLogger::formatLine(c.time, c.level, "hello"), c.line);
}

TEST_F(HelperLoggerTest, MinimumLevelDropsLowerMessages) {
  auto log = make(LogLevel::warn);
  log.debug("d");
  log.info("i");
  EXPECT_TRUE(lines.empty());
  log.warn("w");
  log.error("e");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"2026-03-07T09:05:03.120 WARN  w", "2026-03-07T09:05:03.120 ERROR e"}));

  auto all = make(LogLevel::debug);
  all.debug("d");
  auto info = all.infoFunction();
  info("via callback");
  EXPECT_EQ(lines.back(), "2026-03-07T09:05:03.120 INFO  via callback");
  // Two lines came from the first logger and two from the second, one of them through the
  // callback.
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(HelperLoggerTest, EveryLineIsRedactedSecretsFirstThenAddressesThenNames) {
  auto log = make(LogLevel::info);
  // A secret that holds an address: masking addresses first would leave
  // the rest of the secret in the line.
  redactor->add("pw-203.0.113.9-tail");
  // Names and secrets both turn into asterisks, while IP and MAC addresses get a tag of their own
  // kind.
  redactor->addName("alice.example");
  log.info("login pw-203.0.113.9-tail for alice.example from 198.51.100.4 mac 00:11:22:aa:bb:cc");
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.find("203.0.113.9"), std::string::npos) << line;
  EXPECT_EQ(line.find("tail"), std::string::npos) << line;
  EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  EXPECT_EQ(line.find("198.51.100.4"), std::string::npos) << line;
  EXPECT_EQ(line.find("00:11:22"), std::string::npos) << line;
  EXPECT_EQ(line, "2026-03-07T09:05:03.120 INFO  login ******** for ******** from <address> mac <mac>");

  // A secret registered later masks later lines of the same logger.
  redactor->add("s3cr3t-token");
  log.warn("token s3cr3t-token");
  EXPECT_EQ(lines.back(), "2026-03-07T09:05:03.120 WARN  token ********");
}

TEST(HelperLoggerClock, LocalNowIsTheWallClockInLocalTime) {
  auto wall = sys_days{2026y / 6 / 15} + 13h + 4min + 5s + 678901us;
  rt::ManualClock::Scope manual(time_point_cast<system_clock::duration>(wall));
  // Cut to whole seconds for the C time functions; the 678901 microseconds are added again in the
  // expected value. Going through localtime_r makes the test hold in whatever time zone it runs.
  std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(wall)));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so June arrives as 5 and is passed on as 6.
  auto expected = at(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec, 678901);
  EXPECT_EQ(HelperLogger::localNow(), expected);
}

}  // namespace
}  // namespace qb::helper
