#include "qb_core/support/support_log_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb {
namespace {

TEST(SupportLogTime, TimeOfOneLine) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"2026-03-01T10:00:00Z start", "2026-03-01T10:00:00Z"},
      {"at 2026-03-01 10:00:00.123 go", "2026-03-01 10:00:00.123"},
      {"2026-03-01T10:00:00,5+02:00", "2026-03-01T10:00:00,5+02:00"},
      {"2026-03-01T10:00:00+0530 x", "2026-03-01T10:00:00+0530"},
      // After a blank only a real offset counts, and the blank is dropped.
      {"2026-03-01 10:00:00 +02:00 x", "2026-03-01 10:00:00+02:00"},
      {"2026-03-01 10:00:00 -03:30", "2026-03-01 10:00:00-03:30"},
      {"2026-03-01 10:00:00 +14:45", "2026-03-01 10:00:00+14:45"},
      {"2026-03-01 10:00:00 +02:99", "2026-03-01 10:00:00"},
      {"2026-03-01 10:00:00 +15:00", "2026-03-01 10:00:00"},
      {"2026-03-01 10:00:00 +0210", "2026-03-01 10:00:00"},
      // Right after the time no such test is made.
      {"2026-03-01T10:00:00+02:99", "2026-03-01T10:00:00+02:99"},
      // An offset followed by a digit or colon is no offset.
      {"2026-03-01T10:00:00+02:001", "2026-03-01T10:00:00"},
      {"2026-03-01T10:00:00+0200:", "2026-03-01T10:00:00"},
      {"12026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00 no seconds", std::nullopt},
      {"utcft=133537248000000000 x", "2024-03-01T00:00:00.000Z"},
      {"pid 4 utcft=133537248001234567", "2024-03-01T00:00:00.123Z"},
      {"xutcft=133537248000000000", std::nullopt},     // not after a blank
      {"utcft=1335375360000000000000", std::nullopt},  // too many digits
      {"utcft=116444735999999999", std::nullopt},      // before 1970
      {"utcft=2650467744000000000", std::nullopt},     // the year 10000
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(supportFirstTimestamp(c.line), c.want) << c.line;
}

TEST(SupportLogTime, FirstAndLastLinesWithATime) {
  std::string log =
      "no time\r\n2026-03-01T10:00:01Z a\r2026-03-01T10:00:02Z b\n2026-03-01T10:00:03Z c\nend\n";
  EXPECT_EQ(supportFirstTimestamp(log), "2026-03-01T10:00:01Z");
  EXPECT_EQ(supportLastTimestamp(log), "2026-03-01T10:00:03Z");

  // Only 64 lines from either end are looked at.
  std::string head(64, '\n');
  EXPECT_EQ(supportFirstTimestamp(head + "2026-03-01T10:00:00Z"), std::nullopt);
  EXPECT_EQ(supportFirstTimestamp(std::string(63, '\n') + "2026-03-01T10:00:00Z"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(supportLastTimestamp("2026-03-01T10:00:00Z\n" + std::string(64, 'x') + std::string(64, '\n')),
            std::nullopt);
  EXPECT_EQ(supportLastTimestamp("2026-03-01T10:00:00Z" + std::string(63, '\n')), "2026-03-01T10:00:00Z");

  // Only the first and last 64 KiB.
  std::string pad(65536, 'p');
  EXPECT_EQ(supportFirstTimestamp(pad + "2026-03-01T10:00:00Z"), std::nullopt);
  EXPECT_EQ(supportLastTimestamp("2026-03-01T10:00:00Z" + pad), std::nullopt);
  EXPECT_EQ(supportLastTimestamp("\xff\xfe 2026-03-01T10:00:00Z \xc3"), "2026-03-01T10:00:00Z");
}

}  // namespace
}  // namespace qb
