/*
 * Exercises DiagLogsService, which takes a snapshot of a log source, scrubs it and hands it out in
 * base64 pages addressed by offset. The fixture puts a fake command runner behind the journal
 * reader and turns refusals into strings that tests can compare. Limits on age and frequency run
 * on a manual clock, while the scrub runs on a real worker thread, so reads also need some real
 * time. The last tests take the host name masking and the client log reader on their own.
 */
#include "helper/support/diag_logs_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "helper/testing/fake_command_runner.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/base64.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::advance;
using qb::testing::runFor;
using qb::testing::settle;
using testing::FakeCommandRunner;
using testing::FakeReply;

// A failed decode is recorded as a test failure and gives an empty string, so the missing value is
// not dereferenced and the test can go on.
std::string unbase64(std::string_view in) {
  auto bytes = base64Decode(in);
  EXPECT_TRUE(bytes.has_value()) << in;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

constexpr const char* kStartedLine = "2026-01-01T10:00:00+0000 myhost quillbarrow-helper[1]: started\n";

class DiagLogsTest : public ::testing::Test {
 protected:
  // The constructor body runs after the member initialisers, so rebuild can use the runner,
  // redactor and directory declared further down.
  DiagLogsTest() { rebuild(); }
  // Puts a new service in place, with none of the old one's snapshots. The runner and redactor are
  // shared, so recorded runs and registered secrets carry over. A small helperCap lets a test
  // force a cut.
  void rebuild(std::int64_t helperCap = kHelperLogCap) {
    service = std::make_shared<DiagLogsService>(
        std::vector<DiagLogSource>{{"helper", journaldReader(runner), helperCap},
                                   {"vpnclient", clientLogReader(clientDir), kClientLogCap}},
        std::vector<std::string>{"build-01.corp.example"}, redactor);
  }
  // Drives the loop until one read finishes, for at most 5 s. The default user is the same for
  // every link number, which matters to the tests of the per-user limit.
  bj::object read(DiagLogsService::LinkId link, const std::string& params,
                  const std::string& user = "uid:1000") {
    // The scrub runs on a worker thread: the manual clock must not jump
    // while the loop waits for it.
    qb::testing::RunOptions opts;
    opts.realIdleGrace = 500ms;
    return runFor(io, service->read(link, bj::parse(params).as_object(), user), 5s, opts);
  }
  // Reduces a read to one string: the refusal, the source failure, or "<page>" on success. It is a
  // real read, so calling it can take a snapshot or use one up. An exception of another type
  // passes through and fails the test.
  std::string fault(DiagLogsService::LinkId link, const std::string& params,
                    const std::string& user = "uid:1000") {
    try {
      read(link, params, user);
    } catch (const DiagLogsBadRequest& e) {
      return "bad_request: " + e.message();
    } catch (const DiagLogsUnavailable& e) {
      return e.toString();
    }
    return "<page>";
  }

  // Declared first, so the manual clock is in place before the loop and the service exist and is
  // removed after they are gone.
  rt::ManualClock::Scope clock;
  asio::io_context io;
  std::shared_ptr<FakeCommandRunner> runner =
      std::make_shared<FakeCommandRunner>(FakeReply::ok(kStartedLine));
  std::shared_ptr<Redactor> redactor = std::make_shared<Redactor>(ShortNameCase::exact);
  // Does not exist, which the client log reader answers with no bytes, so a vpnclient read still
  // succeeds with an empty page.
  fs::path clientDir = "/nonexistent/qb-client-log";
  std::shared_ptr<DiagLogsService> service;
};

TEST_F(DiagLogsTest, ParameterFaults) {
  struct Case {
    std::string params, message;
  };
  const std::string maxFault = "bad_request: max must be an integer between 1 and 40000";
  // Some cases have two faults, to fix the order of the checks: source, then offset, then max. An
  // unknown source with offset -1 reports the source, and offset 1.5 with max 0 reports the
  // offset.
  const std::vector<Case> cases = {
      {R"({})", "bad_request: source must be helper or vpnclient"},
      {R"({"source":"kernel"})", "bad_request: source must be helper or vpnclient"},
      {R"({"source":"kernel","offset":-1})", "bad_request: source must be helper or vpnclient"},
      {R"({"source":"helper","offset":-1})", "bad_request: offset must be an integer >= 0"},
      {R"({"source":"helper","offset":"0"})", "bad_request: offset must be an integer >= 0"},
      {R"({"source":"helper","offset":1.5,"max":0})", "bad_request: offset must be an integer >= 0"},
      {R"({"source":"helper","max":0})", maxFault},
      {R"({"source":"helper","max":40001})", maxFault},
      {R"({"source":"helper","max":"10"})", maxFault},
      {R"({"source":"helper","max":null})", maxFault},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(1, c.params), c.message) << c.params;
  // Each request was refused before journalctl was started.
  EXPECT_EQ(runner->runs.size(), 0u);
}

TEST_F(DiagLogsTest, RunsTheJournalAndScrubsTheSnapshot) {
  // Just these two values are registered. The /PASSWORD and /USERNAME arguments, the address and
  // the MAC in the reply have no entry in the redactor.
  redactor->add("hunter2secret");
  redactor->addName("alice.smith");
  runner->otherwise(FakeReply::ok(
      "2026-01-01T10:00:00+0000 build-01 quillbarrow-helper[1]: token hunter2secret for alice.smith\n"
      "2026-01-01T10:00:01+0000 build-01 vpncmd /PASSWORD:abc /USERNAME:bob from 203.0.113.7 "
      "mac 00:11:22:33:44:55 on build-01.corp.example, not build-012\n"));
  const bj::object page = read(1, R"({"source":"helper"})");
  EXPECT_EQ(runner->runs.back()->program, "journalctl");
  EXPECT_EQ(runner->runs.back()->args,
            (std::vector<std::string>{"-u", "quillbarrow-helper.service", "--since=-72h", "-n", "60000", "-o",
                                      "short-iso", "--no-pager"}));
  EXPECT_EQ(runner->runs.back()->options.timeout, 30s);
  const std::string text = unbase64(page.at("data").as_string());
  EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice.smith"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("203.0.113.7"), std::string::npos) << text;
  EXPECT_EQ(text.find("00:11:22:33:44:55"), std::string::npos) << text;
  // The trailing space in the search text keeps build-012, which must survive, from matching.
  EXPECT_EQ(text.find("build-01 "), std::string::npos) << text;
  EXPECT_NE(text.find("2026-01-01T10:00:00+0000 <host> quillbarrow-helper[1]"), std::string::npos) << text;
  EXPECT_NE(text.find("on <host>, not build-012"), std::string::npos) << text;
  EXPECT_EQ(page.at("eof").as_bool(), true);
  EXPECT_EQ(page.at("truncated").as_bool(), false);
  // The total counts bytes of the scrubbed text, not of the raw journal or of its base64 form, so
  // offsets refer to the scrubbed text too.
  EXPECT_EQ(page.at("total").as_int64(), static_cast<std::int64_t>(text.size()));
}

TEST_F(DiagLogsTest, PagesThroughOneSnapshotOnce) {
  // 2000 lines of 42 characters plus the digits of their number make 90890 bytes. That is more
  // than the 40000 a page holds when no max is given, so one read cannot finish it.
  std::string big;
  for (int i = 0; i < 2000; ++i)
    big += "line " + std::to_string(i) + " of the helper log, padded out a bit\n";
  runner->otherwise(FakeReply::ok(big));
  const std::int64_t total = static_cast<std::int64_t>(big.size());
  ASSERT_GT(total, 40000);

  bj::object p1 = read(7, R"({"source":"helper"})");
  EXPECT_EQ(p1.at("next").as_int64(), 40000);
  EXPECT_FALSE(p1.at("eof").as_bool());
  EXPECT_EQ(p1.at("total").as_int64(), total);
  std::string all = unbase64(p1.at("data").as_string());
  std::int64_t offset = 40000;
  // Follows the returned next instead of working out offsets itself: 40000 to 70000, then the last
  // 20890 bytes, where eof ends the loop.
  while (true) {
    bj::object p = read(7, R"({"source":"helper","max":30000,"offset":)" + std::to_string(offset) + "}");
    all += unbase64(p.at("data").as_string());
    offset = p.at("next").as_int64();
    if (p.at("eof").as_bool()) break;
  }
  EXPECT_EQ(all, big);
  // The pages came from one journalctl run, so lines logged between two reads cannot shift the
  // offsets.
  EXPECT_EQ(runner->runs.size(), 1u);
  // Read through: the snapshot is gone.
  EXPECT_EQ(fault(7, R"({"source":"helper","offset":40000})"),
            "bad_request: no snapshot for this offset (expired or never taken): start again at offset 0");

  // An offset equal to the total gives an empty last page; past it is refused.
  ::qb::testing::advance(io, 10s);
  // No offset means a fresh snapshot, allowed again after the ten seconds. Ten bytes stay far from
  // the end, so the snapshot remains for the next two reads.
  read(7, R"({"source":"helper","max":10})");
  // The refusal leaves the snapshot in place, or the read at exactly the total would fail as well.
  EXPECT_EQ(fault(7, R"({"source":"helper","offset":)" + std::to_string(total + 1) + "}"),
            "bad_request: offset past the end");
  bj::object last = read(7, R"({"source":"helper","offset":)" + std::to_string(total) + "}");
  EXPECT_EQ(last.at("data").as_string(), "");
  EXPECT_EQ(last.at("next").as_int64(), total);
  EXPECT_TRUE(last.at("eof").as_bool());
  // Reaching the end drops the snapshot even when the last page carries no data.
  EXPECT_EQ(service->snapshotCount(), 0u);
}

TEST_F(DiagLogsTest, OneFreshSnapshotPerUserAndSourceEveryTenSeconds) {
  read(1, R"({"source":"helper","max":5})");
  const std::string justNow = "bad_request: a snapshot of this source was taken just now: page through it";
  // The limit goes by user and source, so a different link number does not get round it.
  EXPECT_EQ(fault(2, R"({"source":"helper"})"), justNow);  // another link of the same user
  EXPECT_EQ(fault(1, R"({"source":"helper"})"), justNow);
  EXPECT_EQ(fault(3, R"({"source":"helper"})", "uid:1001"), "<page>");  // another user
  EXPECT_EQ(fault(2, R"({"source":"vpnclient"})"), "<page>");           // another source
  ::qb::testing::advance(io, 9s);
  // Refused asks do not restart the wait: after this one at 9 s, the ask at 10 s from the first
  // take goes through.
  EXPECT_EQ(fault(2, R"({"source":"helper"})"), justNow);
  ::qb::testing::advance(io, 1s);
  EXPECT_EQ(fault(2, R"({"source":"helper"})"), "<page>");
}

TEST_F(DiagLogsTest, SnapshotsLastTwoMinutesAndDieWithTheirLink) {
  read(1, R"({"source":"helper","max":5})");
  EXPECT_EQ(fault(1, R"({"source":"helper","offset":5,"max":5})"), "<page>");
  ::qb::testing::advance(io, 119s);
  // Reading does not renew the two minutes. This page is served at 119 s and the snapshot still
  // goes at 120 s.
  EXPECT_EQ(fault(1, R"({"source":"helper","offset":10,"max":5})"), "<page>");
  ::qb::testing::advance(io, 1s);
  EXPECT_EQ(service->snapshotCount(), 0u);  // the timer dropped it
  EXPECT_EQ(fault(1, R"({"source":"helper","offset":15,"max":5})"),
            "bad_request: no snapshot for this offset (expired or never taken): start again at offset 0");

  // The first take is 120 s old by now, so the ten-second limit does not refuse this one.
  read(1, R"({"source":"helper","max":5})");
  EXPECT_EQ(service->snapshotCount(), 1u);
  // Forgetting another link must leave this link's snapshot alone.
  service->forget(2);
  EXPECT_EQ(service->snapshotCount(), 1u);
  service->forget(1);
  EXPECT_EQ(service->snapshotCount(), 0u);
}

TEST_F(DiagLogsTest, AFailedTakeLeavesNothingAndMayBeRetried) {
  runner->otherwise(CommandResult{-1, "", "", true, false});
  EXPECT_EQ(fault(1, R"({"source":"helper"})"), "DiagLogsUnavailable(journalctl timed out)");
  // The clock is not moved between the asks: a failed take does not count towards the ten-second
  // limit, so the same user may ask again at once.
  runner->otherwise(FakeReply::fail(1));
  EXPECT_EQ(fault(1, R"({"source":"helper"})"), "DiagLogsUnavailable(journalctl exit 1)");
  EXPECT_EQ(service->snapshotCount(), 0u);
  runner->otherwise(FakeReply::ok(kStartedLine));
  EXPECT_EQ(fault(1, R"({"source":"helper"})"), "<page>");
  EXPECT_EQ(runner->runs.size(), 3u);
}

TEST_F(DiagLogsTest, TakesRunOneAtATimeAndASecondAskJoinsTheTakeInFlight) {
  // A held command stays unanswered until release, which lets the test look at the service in the
  // middle of a take.
  runner->otherwise(FakeReply::hold());
  std::optional<bj::object> a1, a2, b;
  // Spawns the read and returns at once, as the fixture's read would wait for a reply that is
  // being held. A read that throws leaves its slot empty, so the wait below would run out and the
  // assertion fail.
  auto ask = [&](std::optional<bj::object>& out, DiagLogsService::LinkId link, std::string user) {
    asio::co_spawn(io, service->read(link, bj::parse(R"({"source":"helper","max":5})").as_object(), user),
                   [&out](std::exception_ptr e, bj::object page) {
                     if (!e) out = std::move(page);
                   });
  };
  ask(a1, 1, "uid:1000");
  // Gets the first take under way before the others ask; otherwise there would be nothing in
  // flight to join.
  settle(io);
  ask(a2, 1, "uid:1000");  // same link and source: shares the take
  ask(b, 2, "uid:1001");   // waits for the first take to end
  settle(io);
  EXPECT_EQ(runner->runs.size(), 1u);
  EXPECT_FALSE(a1 || a2 || b);
  // Set before the release, because the second user's take starts once the first has ended and
  // would be held as well.
  runner->otherwise(FakeReply::ok(kStartedLine));
  runner->release(0, FakeReply::ok(kStartedLine));
  qb::testing::RunOptions opts;
  opts.realIdleGrace = 500ms;
  qb::testing::driveUntil(
      io, [&] { return a1 && a2 && b; }, 5s, opts);
  ASSERT_TRUE(a1 && a2 && b);
  // Two runs for three answers: the joined ask started no journalctl, and the ten-second limit did
  // not refuse it either.
  EXPECT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(a1->at("data"), a2->at("data"));
}

TEST_F(DiagLogsTest, EmptyAndTruncatedSnapshots) {
  runner->otherwise(FakeReply::ok(""));
  // An empty journal is a complete page of zero bytes, not a failure.
  bj::object empty = read(1, R"({"source":"helper"})");
  EXPECT_EQ(empty.at("data").as_string(), "");
  EXPECT_EQ(empty.at("next").as_int64(), 0);
  EXPECT_TRUE(empty.at("eof").as_bool());
  EXPECT_EQ(empty.at("total").as_int64(), 0);

  // The reply below is 13 + 9 = 22 bytes against a cap of 20. Keeping the last 20 would begin
  // inside the old line, so that remnant goes too and the 9 bytes of whole line are left.
  rebuild(20);
  runner->otherwise(FakeReply::ok("old line one\nnew line\n"));
  bj::object cut = read(2, R"({"source":"helper"})", "uid:1001");
  EXPECT_EQ(unbase64(cut.at("data").as_string()), "new line\n");
  EXPECT_TRUE(cut.at("truncated").as_bool());
}

// journalctl's 60000 lines can pass what the runner keeps: the read asks for
// the newest lines, and a snapshot of a cut journal says "truncated".
TEST_F(DiagLogsTest, AJournalCutByTheRunnerIsTruncated) {
  CommandResult cut = FakeReply::ok(kStartedLine).result;
  cut.outputTruncated = true;
  runner->otherwise(cut);
  bj::object page = read(1, R"({"source":"helper"})");
  EXPECT_TRUE(runner->runs.back()->options.keepOutputTail);
  // One short line is far below the helper cap, so the mark can come just from the runner's flag.
  EXPECT_TRUE(page.at("truncated").as_bool());
  EXPECT_NE(unbase64(page.at("data").as_string()).find("started"), std::string::npos);
}

// Scrubbing megabytes of log takes a while: the loop keeps serving meanwhile.
TEST(DiagLogsScrub, RunsOffTheLoop) {
  asio::io_context io;
  std::string big;
  while (big.size() < 4000000)
    big +=
        "2026-01-01T10:00:00+0000 host quillbarrow-helper[1]: peer 203.0.113.7 mac 00:11:22:33:44:55 "
        "secret hunter2 from 198.51.100.20\n";
  auto redactor = std::make_shared<Redactor>(ShortNameCase::exact);
  redactor->add("hunter2");
  // The coroutine reads big through the lambda object it was called on, so that object must live
  // until the coroutine has finished.
  DiagLogSource::PlainReader reader = [big]() -> asio::awaitable<rt::Bytes> { co_return rt::toBytes(big); };
  std::vector<DiagLogSource> sources{DiagLogSource("helper", reader, kHelperLogCap)};
  DiagLogsService service(sources, std::vector<std::string>{"host.example"}, redactor);
  using Steady = std::chrono::steady_clock;
  // No manual clock in this test: the ticks and the scrub have to be measured in the same real
  // time.
  bool done = false;
  Steady::duration longestGap{};
  // Wakes about every 5 ms on the same loop and keeps the longest pause between two wakes. A scrub
  // on the loop would show up as one pause nearly as long as the whole read.
  auto ticker = [&]() -> asio::awaitable<void> {
    auto last = Steady::now();
    while (!done) {
      co_await rt::sleepFor(5ms);
      longestGap = std::max(longestGap, Steady::now() - last);
      last = Steady::now();
    }
  };
  rt::spawn(io, ticker());
  const auto started = Steady::now();
  bj::object page =
      runFor(io, service.read(1, bj::parse(R"({"source":"helper"})").as_object(), "uid:0"), 60s);
  const auto took = Steady::now() - started;
  done = true;
  EXPECT_EQ(unbase64(page.at("data").as_string()).find("203.0.113.7"), std::string::npos);
  // The bound is a share of the read's own duration, so it scales with the machine: a read of 900
  // ms allows pauses below 300 ms.
  EXPECT_LT(longestGap, took / 3) << "the loop stood still for "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                                  << " ms of "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST(DiagLogsText, HostNames) {
  // Names are trimmed, localhost and the two-letter name are dropped, and short forms follow the
  // full names. LocalHost.lan adds no short form, since that would be localhost again.
  EXPECT_EQ(diagHostNames({" build-01.corp.example ", "localhost", "ab", "LocalHost.lan"}),
            (std::vector<std::string>{"build-01.corp.example", "LocalHost.lan", "build-01"}));
  const auto names = diagHostNames({"build-01.corp.example"});
  // Matching ignores case and needs a whole name, so build-012 and xbuild-01 stay. A dot ends a
  // name, which turns build-01.other into <host>.other.
  EXPECT_EQ(maskHostNames("build-01 BUILD-01.Corp.Example build-012 xbuild-01 build-01.other", names),
            "<host> <host> build-012 xbuild-01 <host>.other");
  EXPECT_EQ(maskHostNames("ab cd", diagHostNames({"ab"})), "ab cd");
  // Here the host is found by its place after the timestamp, so it need not be a known name. A
  // line without a timestamp, or with nothing after the host, stays as it is.
  EXPECT_EQ(
      maskJournalHostField("2026-01-01T10:00:00+0000 host1 unit: x y\nnot a journal line\n"
                           "2026-01-01T10:00:00+0000 onlyhost\n"),
      "2026-01-01T10:00:00+0000 <host> unit: x y\nnot a journal line\n2026-01-01T10:00:00+0000 onlyhost\n");
}

TEST(DiagLogsFiles, ReadsTheTwoNewestRealLogFiles) {
  const qb::testing::TempDir tmp("qb-clientlog");
  const fs::path dir = tmp.path();
  // Lies beside the temporary directory and not in it, so the test has to remove it itself at the
  // end.
  const fs::path outside = tmp.path() + "-outside.log";
  auto put = [](const fs::path& p, const std::string& text, int age) {
    std::ofstream(p) << text;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  put(dir / "a.log", "oldest\n", 30);
  // Has no final newline, which shows further down that the reader adds one before the next file.
  put(dir / "b.log", "middle", 20);
  put(dir / "c.log", "newest\n", 10);
  put(dir / "UPPER.LOG", "upper\n", 15);
  put(dir / "notes.txt", "text\n", 1);
  put(outside, "secret outside\n", 0);
  fs::create_symlink(outside, dir / "link.log");
  fs::create_directory(dir / "sub.log");

  // The three lower-case logs, UPPER.LOG and notes.txt. The link and the directory are left out
  // here, while the choice by suffix is made later.
  EXPECT_EQ(plainFilesIn(dir).size(), 5u);
  asio::io_context io;
  const rt::Bytes bytes = runFor(io, clientLogReader(dir)(), 5s);
  // The files aged 10 and 15 hours, older one first. The newer notes.txt is no log, and the link's
  // target, newest of the lot, is not followed.
  EXPECT_EQ(rt::toString(bytes), "upper\nnewest\n");
  fs::remove(dir / "c.log");
  EXPECT_EQ(rt::toString(runFor(io, clientLogReader(dir)(), 5s)), "middle\nupper\n");
  EXPECT_TRUE(runFor(io, clientLogReader(dir / "missing")(), 5s).empty());
  fs::remove(outside);
}

}  // namespace
}  // namespace qb::helper
