/*
 * Feeds literal file contents to the parsers for process statistics, processor lists and cgroup
 * limits, and checks both the numbers and the inputs that must give no value. The parsers take
 * plain text, so no files or fixture are needed. Several cases tell an empty but valid answer from
 * an unreadable one, a difference the CPU source depends on when it chooses its fallbacks.
 */
#include "helper/platform/linux/cpu/linux_cpu_source_parsers.hpp"

#include <gtest/gtest.h>

#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"

namespace qb::helper {
namespace {

using testing::statLine;

// Counted after the closing parenthesis, the parent is field 2 and the user and system ticks are
// fields 12 and 13. The two parsers fail separately: a bad tick field still leaves the parent
// readable.
TEST(ProcStatParsers, TicksAndParentAreCountedAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ticks;
    std::optional<std::int64_t> parent;
  };
  const Case cases[] = {
      {statLine(42, "vpnclient", 7, 250, 50), 300, 7},
      // A name holding ") " and digits must not shift the fields.
      {statLine(42, "a) 9 9 9 (b", 7, 11, 22), 33, 7},
      {statLine(42, "x)", 3, 1, 2), 3, 3},
      // Only 12 fields after the name: no system time.
      {"42 (short) S 7 1 1 0 -1 4194560 100 0 0 0 250\n", std::nullopt, 7},
      {"42 (bad) S 7 1 1 0 -1 4194560 100 0 0 0 x 50\n", std::nullopt, 7},
      {"42 no parenthesis S 7 1 1 0 -1 4194560 100 0 0 0 1 2\n", std::nullopt, std::nullopt},
      {"42 (one) S\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseProcStatTicks(c.text), c.ticks);
    EXPECT_EQ(parseProcStatParent(c.text), c.parent);
  }
}

TEST(ProcStatParsers, ChildrenFileIsAllPositiveIdsOrNothing) {
  using Pids = std::vector<std::int64_t>;
  // An empty list means that there are no children, while no value means that the text cannot be
  // relied on and the caller has to look for the children another way. One bad or non-positive
  // entry therefore voids the whole list.
  EXPECT_EQ(parseProcChildren("101 102 205 "), Pids({101, 102, 205}));
  EXPECT_EQ(parseProcChildren(""), Pids());
  EXPECT_EQ(parseProcChildren(" \n"), Pids());
  EXPECT_EQ(parseProcChildren("101 x"), std::nullopt);
  EXPECT_EQ(parseProcChildren("101 0"), std::nullopt);
  EXPECT_EQ(parseProcChildren("-3"), std::nullopt);
}

TEST(ProcStatParsers, SystemTotalsFromTheAggregateLine) {
  struct Case {
    std::string text;
    std::optional<SystemCpuTimes> expected;
  };
  // The result holds busy ticks, total ticks and the number of cpuN lines. In the first row busy
  // is 100 + 5 + 20 + 1 + 2 + 3 = 131, and adding 1000 idle and 30 iowait gives 1161. At least
  // four numbers and one cpuN line are required.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest: the guest column is not taken.
      {"cpu  100 5 20 1000 30 1 2 3 99\ncpu0 50 0 10 500 15 0 1 1 0\ncpu1 50 5 10 500 15 1 1 2 0\nintr 1 2\n",
       SystemCpuTimes{131, 1161, 2}},
      // Only four numbers: no iowait.
      {"cpu 100 0 20 1000\ncpu0 100 0 20 1000\n", SystemCpuTimes{120, 1120, 1}},
      {"cpu 100 0 20\ncpu0 100 0 20 1000\n", std::nullopt},
      {"cpu 100 0 20 1000 30\n", std::nullopt},
      {"cpu0 100 0 20 1000 30\n", std::nullopt},
      {"cpu 100 -1 20 1000 30\ncpu0 1 1 1 1\n", std::nullopt},
      {"cpu 100 x 20 1000 30\ncpu0 1 1 1 1\n", std::nullopt},
      // Lines not starting with "cpu" and odd labels are ignored.
      {" cpu9 1 1 1 1\ncpux 1\ncpu 10 0 0 90 0\ncpu3 1 1 1 1\n", SystemCpuTimes{10, 100, 1}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseProcStatSystem(c.text), c.expected);
  }
}

TEST(CapacityParsers, ProcessorLists) {
  struct Case {
    std::string text;
    std::optional<int> count;
  };
  // Ranges include both ends, so 0-3,6 is 4 + 1 = 5. One malformed part, such as a reversed range
  // or a trailing comma, voids the whole list instead of giving a smaller count.
  const Case cases[] = {
      {"0-3,6", 5},
      {" 0-7 ", 8},
      {"3", 1},
      {"0-3, 8-9", 6},
      {"0-3,x", std::nullopt},
      {"3-1", std::nullopt},
      {"", std::nullopt},
      {"0-3,", std::nullopt},
      {"1-2-3", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCpuListCount(c.text), c.count);
  }
  // The count comes from the list line: the mask ff would give 8 and the memory list 1.
  EXPECT_EQ(parseCpusAllowed(
                "Name:\tqbhelper\nCpus_allowed:\tff\nCpus_allowed_list:\t0-3,6\nMems_allowed_list:\t0\n"),
            5);
  EXPECT_EQ(parseCpusAllowed("Name:\tqbhelper\n"), std::nullopt);
  EXPECT_EQ(parseCpusAllowed("Cpus_allowed_list:\t0-x\nCpus_allowed_list:\t0-3\n"), std::nullopt)
      << "only the first line counts";
}

TEST(CapacityParsers, CpuMax) {
  // The bound is quota divided by period. No limit, a zero quota and a wrong number of fields all
  // give no value.
  EXPECT_EQ(parseCpuMax("200000 100000\n"), 2.0);
  EXPECT_EQ(parseCpuMax("150000 100000"), 1.5);
  EXPECT_EQ(parseCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(parseCpuMax("0 100000"), std::nullopt);
  EXPECT_EQ(parseCpuMax("100000"), std::nullopt);
  EXPECT_EQ(parseCpuMax("1 2 3"), std::nullopt);
}

TEST(CapacityParsers, CgroupPaths) {
  // The unified path is the line with hierarchy 0 and no controllers.
  auto v2 = parseProcCgroup("0::/system.slice/qb-helper.service\n");
  EXPECT_EQ(v2.unified, "/system.slice/qb-helper.service");
  EXPECT_EQ(v2.cpuV1, std::nullopt);

  // The version 1 path needs cpu itself among the controllers; cpuset and cpuacct alone do not
  // match.
  auto v1 = parseProcCgroup(
      "12:cpuset:/\n4:cpu,cpuacct:/system.slice/qb.service\n3:cpuacct:/x\n1:name=systemd:/a\n0::/sys/b\n");
  EXPECT_EQ(v1.cpuV1, "/system.slice/qb.service");
  EXPECT_EQ(v1.unified, "/sys/b");

  // Later lines override; relative paths and short lines are skipped.
  auto odd = parseProcCgroup("4:cpu:/first\n4:cpu:/second\n5:cpu:relative\n0:cpu\n1::/not-v2\n");
  EXPECT_EQ(odd.cpuV1, "/second");
  // An empty controller list under another hierarchy number than 0 is not the unified path.
  EXPECT_EQ(odd.unified, std::nullopt);
}

TEST(CapacityParsers, PathWithParents) {
  using Paths = std::vector<std::string>;
  // The order runs from the path itself up to the root, so that limits set on parents can be
  // looked up too.
  EXPECT_EQ(withParents("/a/b"), Paths({"/a/b", "/a", "/"}));
  EXPECT_EQ(withParents("a//b/"), Paths({"/a/b", "/a", "/"}));
  EXPECT_EQ(withParents("/"), Paths({"/"}));
}

}  // namespace
}  // namespace qb::helper
