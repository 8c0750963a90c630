/*
 * Drives runServerLineTest through scripted hooks, so the order of candidates and the end of the
 * walk are checked without a network. The fixture's maps decide what each probe and each speed
 * test returns, and its vectors record what the walk did with them; a test fills the maps, calls
 * run() and compares the records. The records pile up over several runs in one test unless they
 * are cleared. The last test leaves the hooks aside and cancels real HTTPS requests against a
 * local point that stays silent.
 */
#include "qb_core/speed/line_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Us = std::chrono::microseconds;

// Rows 2 and 3 both belong to buc-2. The debug lines name the server and not the host, so a
// failure of either row reads the same there; only the hosts in `tried` tell them apart.
BuildSettings lineLabSettings() {
  BuildSettings s = BuildSettings::shipped();
  s.libreSpeedHosts = {
      {"ls1.lab.example", "buc-1"}, {"ls2.lab.example", "buc-2"}, {"ls3.lab.example", "buc-2"}};
  return s;
}

// Sets the download rate alone, which is enough for the walk to accept a point.
ThroughputResult measuredAt(double mbps) {
  ThroughputResult r;
  r.downMbps = mbps;
  return r;
}

// Every TEST_F gets a new fixture, so maps and records start from the defaults below. The settings
// override is the first member and is therefore destroyed last, after all that may rely on the lab
// hosts.
class LineTestFixture : public ::testing::Test {
 protected:
  LineTestHooks hooks() {
    LineTestHooks h;
    // The host is taken by value because a coroutine keeps its parameters in its own frame, where
    // a reference could dangle. The captured `this` is read through the lambda object, so the hook
    // has to outlive the awaitable it returns. A host missing from the map gets an empty entry
    // from operator[] and so counts as silent.
    h.probe = [this](std::string host) -> boost::asio::awaitable<std::optional<Us>> {
      probedHosts.push_back(host);
      co_return latency[host];
    };
    h.testFor = [this](SpeedEndpoint e) -> boost::asio::awaitable<ThroughputResult> {
      tried.push_back(e.name());
      // Cancels while the test is still under way; the result below is returned all the same, so
      // the walk itself has to notice the cancel before it takes the next candidate.
      if (cancelDuringTest) cancelDuringTest->cancel();
      auto it = results.find(e.name());
      // A point without a scripted result fails with "download" and no rate, which sends the walk
      // on to the next one.
      co_return it == results.end() ? ThroughputResult::only("download") : it->second;
    };
    h.debug = [this](const std::string& line) { debugLines.push_back(line); };
    return h;
  }
  LineTestOutcome run(std::optional<std::string> serverId, std::shared_ptr<LineTestCancel> cancel = nullptr) {
    return qb::testing::runFor(io, runServerLineTest(hooks(), std::move(cancel), std::move(serverId)), 5s);
  }

  BuildSettingsOverride settings{lineLabSettings()};
  boost::asio::io_context io;
  std::map<std::string, std::optional<Us>> latency{
      {"ls1.lab.example", Us(30)}, {"ls2.lab.example", Us(20)}, {"ls3.lab.example", Us(10)}};
  std::map<std::string, ThroughputResult> results;
  std::vector<std::string> probedHosts, tried, debugLines;
  std::shared_ptr<LineTestCancel> cancelDuringTest;
};

// Rows 1 and 2 are ordered by latency and row 3 comes after them even when it is faster: with 30,
// 20 and 10 us the order is ls2, ls1, ls3. The asked server's row moves to the front, and the CDN
// service closes the list. A silent point is left out, and only the asked one gets a debug line
// for it.
TEST_F(LineTestFixture, CandidateOrderByAskedServer) {
  const struct {
    const char* label;
    std::optional<std::string> serverId;
    std::map<std::string, std::optional<Us>> latency;
    std::vector<std::string> tried;  // every test fails: the whole walk
    bool hadPoint;
    std::vector<std::string> debug;
  } cases[] = {
      {"no server",
       std::nullopt,
       {{"ls1.lab.example", Us(30)}, {"ls2.lab.example", Us(20)}, {"ls3.lab.example", Us(10)}},
       {"ls2.lab.example", "ls1.lab.example", "ls3.lab.example", "cloudflare"},
       true,
       {"line speed test: buc-2 failed ([download]); next",
        "line speed test: buc-1 failed ([download]); next",
        "line speed test: buc-2 failed ([download]); next"}},
      {"row 1's server first",
       "buc-1",
       {{"ls1.lab.example", Us(30)}, {"ls2.lab.example", Us(20)}, {"ls3.lab.example", Us(10)}},
       {"ls1.lab.example", "ls2.lab.example", "ls3.lab.example", "cloudflare"},
       true,
       {"line speed test: buc-1 failed ([download]); next",
        "line speed test: buc-2 failed ([download]); next",
        "line speed test: buc-2 failed ([download]); next"}},
      {"row 2's server: row 3 is not a candidate",
       "buc-2",
       {{"ls1.lab.example", Us(30)}, {"ls2.lab.example", Us(20)}, {"ls3.lab.example", Us(10)}},
       {"ls2.lab.example", "ls1.lab.example", "cloudflare"},
       true,
       {"line speed test: buc-2 failed ([download]); next",
        "line speed test: buc-1 failed ([download]); next"}},
      {"asked point silent",
       "buc-1",
       {{"ls1.lab.example", std::nullopt}, {"ls2.lab.example", Us(20)}, {"ls3.lab.example", std::nullopt}},
       {"ls2.lab.example", "cloudflare"},
       true,
       {"line speed test: buc-1 did not answer; next", "line speed test: buc-2 failed ([download]); next"}},
      {"equal latencies keep table order",
       "elsewhere",
       {{"ls1.lab.example", Us(20)}, {"ls2.lab.example", Us(20)}, {"ls3.lab.example", Us(1)}},
       {"ls1.lab.example", "ls2.lab.example", "ls3.lab.example", "cloudflare"},
       false,
       {"line speed test: buc-1 failed ([download]); next",
        "line speed test: buc-2 failed ([download]); next",
        "line speed test: buc-2 failed ([download]); next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    latency = c.latency;
    tried.clear();
    debugLines.clear();
    probedHosts.clear();
    const auto out = run(c.serverId);
    // All three rows are probed in table order in every case, even row 3 where it is no candidate
    // afterwards.
    EXPECT_EQ(probedHosts,
              (std::vector<std::string>{"ls1.lab.example", "ls2.lab.example", "ls3.lab.example"}));
    EXPECT_EQ(tried, c.tried);
    // hadPoint tells whether the asked server has a row in the table, not whether that row
    // answered: it stays true for the silent buc-1 and is false for "elsewhere". With no server
    // asked it is true.
    EXPECT_EQ(out.hadPoint, c.hadPoint);
    EXPECT_EQ(debugLines, c.debug);                 // the last candidate's failure writes nothing
    EXPECT_EQ(out.measuredServerId, std::nullopt);  // the CDN service was last
    EXPECT_FALSE(out.chosenAnswered());
  }
}

// A result that has only an error, here "latency", does not end the walk; the first one with a
// rate does. chosenAnswered() is true only when the asked server gave that rate, so buc-2 standing
// in for buc-1 leaves it false.
TEST_F(LineTestFixture, FirstRateEndsTheWalk) {
  results["ls1.lab.example"] = ThroughputResult::only("latency");
  results["ls2.lab.example"] = measuredAt(50);
  auto out = run("buc-1");
  EXPECT_EQ(tried, (std::vector<std::string>{"ls1.lab.example", "ls2.lab.example"}));
  EXPECT_EQ(out.measuredServerId, "buc-2");
  EXPECT_FALSE(out.chosenAnswered());
  EXPECT_EQ(debugLines, std::vector<std::string>{"line speed test: buc-1 failed ([latency]); next"});

  tried.clear();
  results["ls1.lab.example"] = measuredAt(80);
  out = run("buc-1");
  EXPECT_TRUE(out.chosenAnswered());
  EXPECT_EQ(out.result.downMbps, 80);

  // Nothing answers its probe: only the CDN service, which names no server.
  tried.clear();
  // Empties the values but keeps the keys, so each probe still runs and reports silence.
  for (auto& [h, l] : latency) l.reset();
  results["cloudflare"] = measuredAt(10);
  out = run("buc-1");
  EXPECT_EQ(tried, std::vector<std::string>{"cloudflare"});
  EXPECT_EQ(out.measuredServerId, std::nullopt);
  EXPECT_FALSE(out.chosenAnswered());
}

// A cancel before the start yields the single error "cancelled" and tries nothing. A cancel during
// a test keeps that test's own result, so the error is "download" and the server just tried is
// still named, though it gave no rate.
TEST_F(LineTestFixture, CancelBeforeAndDuringTheWalk) {
  auto cancel = std::make_shared<LineTestCancel>();
  cancel->cancel();
  auto out = run("buc-1", cancel);
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(out.result.errors, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(out.measuredServerId, std::nullopt);

  // A cancel inside the first test stops the walk after it.
  auto during = std::make_shared<LineTestCancel>();
  cancelDuringTest = during;
  out = run(std::nullopt, during);
  EXPECT_EQ(tried, std::vector<std::string>{"ls2.lab.example"});
  EXPECT_EQ(out.result.errors, std::vector<std::string>{"download"});
  EXPECT_EQ(out.measuredServerId, "buc-2");
}

// Covers both sides of a cancel: a client whose request is in flight, and one tracked only
// afterwards.
TEST(LineTestCancelTest, ClosesEveryTrackedClientAndLaterOnesAtOnce) {
  boost::asio::io_context io;
  qb::testing::TestCa ca;
  // A point that takes the request and never answers.
  qb::testing::HttpsStandIn silent(io, ca, [](const qb::testing::CapturedRequest&) { return std::nullopt; });
  auto cancel = std::make_shared<LineTestCancel>();
  const HttpClientFactory withCa = [&ca](boost::asio::any_io_executor ex) {
    HttpClientOptions o;
    o.extraRootsPem = {ca.caPem()};
    return std::make_unique<HttpClient>(ex, o);
  };
  auto client = cancel->track(io.get_executor(), withCa);
  EXPECT_EQ(cancel->trackedClients(), 1u);
  std::optional<std::string> failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          HttpRequest r;
          r.url = silent.origin() + "/x";
          co_await client->send(r, 30s);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      boost::asio::detached);
  // Waits until the point has the request, so that the cancel meets a request in flight and not
  // one still connecting.
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return silent.requests().size() == 1; }, 10s));
  cancel->cancel();
  // A second cancel must do no harm.
  cancel->cancel();
  // The 5 s limit is well below the request's own 30 s, so a failure seen here comes from the
  // cancel and not from the timeout.
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return failure.has_value(); }, 5s));
  EXPECT_EQ(cancel->trackedClients(), 0u);

  auto late = cancel->track(io.get_executor(), withCa);
  std::optional<std::string> lateFailure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          HttpRequest r;
          r.url = silent.origin() + "/y";
          co_await late->send(r, 30s);
        } catch (const std::exception& e) {
          lateFailure = e.what();
        }
      },
      boost::asio::detached);
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return lateFailure.has_value(); }, 5s));
  EXPECT_EQ(*lateFailure, "Client closed");
  // Still the one request from before: the late client failed without sending "/y".
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(toString(LineTestSource::ranking), "LineTestSource.ranking");
}

}  // namespace
}  // namespace qb
