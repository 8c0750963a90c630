/*
 * Drives the search for the largest packet size that gets through, layer by layer: one round over
 * several hosts, the repeated check of one size, the bisecting run, the chain that falls back
 * between senders, and the probe of one server under a time limit. The network is replaced by
 * coroutine lambdas that take a payload and an optional host and give an outcome, so a test
 * decides what passes and can count what was asked. Senders refer to fake paths and logs in the
 * test body, which therefore have to outlive the run.
 */
#include "qb_core/mtu/mtu_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/mtu/path_to_server.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {

namespace testing {
// One probing round, which only checks and runs call.
struct MtuProbeTestView {
  // Gives the outcome of one size over the hosts, without the repeats that check and run add.
  static boost::asio::awaitable<MtuProbeOutcome> round(const MtuProbe& probe, MtuSender sender, int payload) {
    return probe._round(std::move(sender), payload);
  }
};
}  // namespace testing

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::runFor;

// A path: sizes up to `limit` pass; above it the answer is `above`, and
// above `localFrom` (when set) the local stack refuses. Every call is logged
// as (size, host).
struct ProbePath {
  int limit = 1420;
  MtuProbeOutcome above = MtuProbeOutcome::tooBigPath;
  std::optional<int> localFrom;
  std::vector<std::pair<int, std::string>> calls;

  MtuSender sender() {
    // The lambda holds `this`, not a copy of the path, so the ProbePath must stay in place until
    // the coroutine has finished.
    return [this](int payload, std::optional<std::string> host) -> asio::awaitable<MtuProbeOutcome> {
      // Senders get a payload, while limits and bounds are whole sizes, 28 larger: payload 1472 is
      // logged and judged as 1500.
      const int size = payload + 28;
      calls.emplace_back(size, host.value_or("-"));
      // The local refusal is tested first and wins even within `limit`: with limit 1500 and
      // localFrom 1401, size 1450 is refused locally.
      if (localFrom && size >= *localFrom) co_return MtuProbeOutcome::tooBigLocal;
      co_return size <= limit ? MtuProbeOutcome::ok : above;
    };
  }
  std::vector<int> sizes() const {
    std::vector<int> out;
    for (const auto& [size, host] : calls) out.push_back(size);
    return out;
  }
};

// Two attempts over two hosts: a passing size costs 2 calls, a size blocked on the path costs 4,
// and one that both hosts refuse locally costs 2, as it is not tried again.
const MtuProbe kTwoHosts{2, {"192.0.2.1", "192.0.2.2"}};

TEST(MtuProbe, RunBisectsToThePathLimit) {
  asio::io_context io;
  ProbePath path;
  const auto result = runFor(io, kTwoHosts.run(path.sender(), 1280, 1500), 1s);
  EXPECT_EQ(result.mtu, 1420);
  // 1500 twice over two hosts, 1280 once, then mid rounded toward zero; a
  // failing size costs two rounds.
  const std::vector<int> order{1500, 1280, 1390, 1445, 1417, 1431, 1424, 1420, 1422, 1421};
  // Calls for one size stand next to each other in the log, so dropping equal neighbours leaves
  // the order in which sizes were chosen. After 1390 passes and 1445 fails, (1390 + 1445) / 2
  // gives 1417. The search ends once 1420 passes and its neighbour 1421 fails.
  std::vector<int> distinct;
  for (int s : path.sizes())
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  EXPECT_EQ(distinct, order);
  // 1280 and three more passing sizes at 2 probes each, six failing at 4.
  EXPECT_EQ(result.probes, 4 * 2 + 6 * 4);
  EXPECT_EQ(result.probes, static_cast<int>(path.calls.size()));
  EXPECT_EQ(result.toString(), "MtuProbeResult(1420, 32 probes)");
  // The first round asks the hosts in their configured order before the size is repeated.
  EXPECT_EQ(path.calls[0], (std::pair<int, std::string>{1500, "192.0.2.1"}));
  EXPECT_EQ(path.calls[1], (std::pair<int, std::string>{1500, "192.0.2.2"}));
}

TEST(MtuProbe, RunEdges) {
  asio::io_context io;
  // A case fixes both the printed result and the exact sizes asked, so a superfluous probe fails
  // the test even when the result is right. If max passes, min is not asked. With min at or above
  // max the search shrinks to min: bounds 1450 and 1300 ask 1450 four times. In the last case 1500
  // and 1280 are both refused locally after one round each, so the result names the lowest refused
  // size, 1280, and reports no blocked path.
  struct Case {
    const char* what;
    int limit;
    MtuProbeOutcome above;
    std::optional<int> localFrom;
    int min, max;
    std::string text;
    std::vector<int> sizes;
  } cases[] = {
      {"max passes at once",
       1500,
       MtuProbeOutcome::tooBigPath,
       std::nullopt,
       1280,
       1500,
       "MtuProbeResult(1500, 2 probes)",
       {1500, 1500}},
      {"equal bounds probe only min",
       1420,
       MtuProbeOutcome::tooBigPath,
       std::nullopt,
       1280,
       1280,
       "MtuProbeResult(1280, 2 probes)",
       {1280, 1280}},
      {"min above max probes only min",
       1420,
       MtuProbeOutcome::tooBigPath,
       std::nullopt,
       1450,
       1300,
       "MtuProbeResult(unknown, 4 probes, min blocked)",
       {1450, 1450, 1450, 1450}},
      {"min blocked on the path",
       1000,
       MtuProbeOutcome::tooBigPath,
       std::nullopt,
       1280,
       1500,
       "MtuProbeResult(unknown, 8 probes, min blocked)",
       {1500, 1500, 1500, 1500, 1280, 1280, 1280, 1280}},
      {"min refused locally is not blocked",
       1000,
       MtuProbeOutcome::tooBigPath,
       1200,
       1280,
       1500,
       "MtuProbeResult(unknown, 4 probes, local < 1280)",
       {1500, 1500, 1280, 1280}},
  };
  for (const auto& c : cases) {
    // A fresh path per case keeps the call log from carrying over.
    ProbePath path{c.limit, c.above, c.localFrom, {}};
    const auto result = runFor(io, kTwoHosts.run(path.sender(), c.min, c.max), 1s);
    EXPECT_EQ(result.toString(), c.text) << c.what;
    EXPECT_EQ(path.sizes(), c.sizes) << c.what;
  }
}

TEST(MtuProbe, LocalRefusalStopsASizeAfterOneRound) {
  asio::io_context io;
  // The path itself would take 1500; the local stack refuses from 1401 up, so the two limits can
  // be told apart.
  ProbePath path{1500, MtuProbeOutcome::tooBigPath, 1401, {}};
  const MtuProbe oneHost{2, {"192.0.2.1"}};
  const auto result = runFor(io, oneHost.run(path.sender(), 1280, 1500), 1s);
  EXPECT_EQ(result.mtu, 1400);
  // Bisection ends on neighbours, 1400 passing and 1401 refused, so the lowest refused size is the
  // exact local limit.
  EXPECT_EQ(result.localLimit, 1401);
  EXPECT_EQ(result.toString(),
            "MtuProbeResult(1400, " + std::to_string(result.probes) + " probes, local < 1401)");
  std::map<int, int> perSize;
  for (int s : path.sizes()) ++perSize[s];
  for (const auto& [size, count] : perSize) {
    // Two attempts are configured, yet a refused size shows one call, because the second attempt
    // is skipped after a local refusal.
    if (size > 1400) {
      EXPECT_EQ(count, 1) << size;
    }
  }
  // Every started round counts, passing or not.
  EXPECT_EQ(result.probes, static_cast<int>(path.calls.size()));
}

TEST(MtuProbe, RoundCombinesHostsAndNoHostMeansTheDefault) {
  asio::io_context io;
  std::vector<std::optional<std::string>> hosts;
  // The hosts stand for three endings: an exception, a local refusal and a pass. A call without a
  // host passes too.
  auto mixed = [&](int, std::optional<std::string> host) -> asio::awaitable<MtuProbeOutcome> {
    hosts.push_back(host);
    if (host == "192.0.2.1") throw std::runtime_error("socket broke");
    if (host == "192.0.2.2") co_return MtuProbeOutcome::tooBigLocal;
    co_return MtuProbeOutcome::ok;
  };
  const MtuProbe threeHosts{1, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}};
  // One pass decides the round, whatever the other hosts did.
  EXPECT_EQ(runFor(io, testing::MtuProbeTestView::round(threeHosts, mixed, 1000), 1s), MtuProbeOutcome::ok);
  const MtuProbe twoHosts{1, {"192.0.2.1", "192.0.2.2"}};
  // Without a pass, the local refusal outranks the host whose sender threw.
  EXPECT_EQ(runFor(io, testing::MtuProbeTestView::round(twoHosts, mixed, 1000), 1s),
            MtuProbeOutcome::tooBigLocal);
  // An ordinary exception does not leave the round; alone it counts as tooBigPath.
  const MtuProbe failing{1, {"192.0.2.1"}};
  EXPECT_EQ(runFor(io, testing::MtuProbeTestView::round(failing, mixed, 1000), 1s),
            MtuProbeOutcome::tooBigPath);
  // The log still holds the hosts of the earlier rounds and must be emptied before the single call
  // without a host is checked.
  hosts.clear();
  const MtuProbe noHosts{1, {}};
  EXPECT_EQ(runFor(io, testing::MtuProbeTestView::round(noHosts, mixed, 1000), 1s), MtuProbeOutcome::ok);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0], std::nullopt);

  // A round does not return `unsupported` but throws, so it cannot be mistaken for a size that
  // failed.
  auto unsupported = [](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    co_return MtuProbeOutcome::unsupported;
  };
  try {
    runFor(io, testing::MtuProbeTestView::round(twoHosts, unsupported, 1000), 1s);
    ADD_FAILURE() << "no MtuProbeUnsupported";
  } catch (const MtuProbeUnsupported& e) {
    EXPECT_EQ(e.toString(), "MtuProbeUnsupported(sender answered unsupported)");
  }
}

TEST(MtuProbe, CheckGivesTheFirstAnswerThatIsNotTooBigPath) {
  asio::io_context io;
  int calls = 0;
  auto secondTime = [&](int payload, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    EXPECT_EQ(payload, 1400 - 28);
    // Without hosts a round is one call, so `calls` counts rounds. From 0 the second call passes.
    // From 5 the calls are numbered 6 and 7, both fail, and the final 7 shows that two rounds were
    // made.
    co_return ++calls == 2 ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
  };
  const MtuProbe probe{2, {}};
  EXPECT_EQ(runFor(io, probe.check(secondTime, 1400), 1s), MtuProbeOutcome::ok);
  calls = 5;
  EXPECT_EQ(runFor(io, probe.check(secondTime, 1400), 1s), MtuProbeOutcome::tooBigPath);
  EXPECT_EQ(calls, 7);
}

TEST(FirstSupportedMtuSender, SharedIndexSkipsWhatCannotProbe) {
  asio::io_context io;
  std::vector<std::string> asked;
  // An `answer` of nullopt makes the sender throw, so both ways of saying "cannot probe" are
  // covered. `name` and `answer` are copied because the sender outlives this call.
  auto named = [&](std::string name, std::optional<MtuProbeOutcome> answer) -> MtuSender {
    return [&asked, name, answer](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
      asked.push_back(name);
      if (!answer) throw MtuProbeUnsupported(name + " cannot");
      co_return *answer;
    };
  };
  // A answers unsupported and B throws; both are passed over within one call, and the caller sees
  // the outcome of C.
  auto chain = firstSupportedMtuSender(
      {named("A", MtuProbeOutcome::unsupported), named("B", std::nullopt), named("C", MtuProbeOutcome::ok)});
  EXPECT_EQ(runFor(io, chain(1000, std::nullopt), 1s), MtuProbeOutcome::ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "C"}));
  asked.clear();
  // The chain remembers how far it got, so the second call goes straight to C.
  EXPECT_EQ(runFor(io, chain(1000, std::nullopt), 1s), MtuProbeOutcome::ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"C"}));

  // Two calls that fail on the same sender at once move the index by one,
  // not two: the second sender is still asked.
  asked.clear();
  auto slowUnsupported = [&](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    asked.push_back("slow");
    // The wait lets the second call enter this sender before the first one has failed, so both
    // fail with the index still on it.
    co_await rt::sleepFor(10ms);
    co_return MtuProbeOutcome::unsupported;
  };
  auto together = firstSupportedMtuSender({slowUnsupported, named("B", MtuProbeOutcome::tooBigLocal)});
  const MtuProbe both{1, {"192.0.2.1", "192.0.2.2"}};
  EXPECT_EQ(runFor(io, testing::MtuProbeTestView::round(both, together, 1000), 1s),
            MtuProbeOutcome::tooBigLocal);
  // Both calls ask again at the next sender. An index moved twice would have run past B and left
  // no sender to ask.
  EXPECT_EQ(asked, (std::vector<std::string>{"slow", "slow", "B", "B"}));

  // A failure of another kind passes through and does not move the index.
  auto flaky =
      firstSupportedMtuSender({[&](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
                                 asked.push_back("flaky");
                                 // `asked` is cleared just before the calls and doubles as a
                                 // counter: its size is 1 during the first call, which throws, and
                                 // 2 during the second, which passes.
                                 if (asked.size() == 1) throw std::runtime_error("timed out");
                                 co_return MtuProbeOutcome::ok;
                               },
                               named("B", MtuProbeOutcome::ok)});
  asked.clear();
  EXPECT_THROW(runFor(io, flaky(1000, std::nullopt), 1s), std::runtime_error);
  EXPECT_EQ(runFor(io, flaky(1000, std::nullopt), 1s), MtuProbeOutcome::ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"flaky", "flaky"}));
}

TEST(FirstSupportedMtuSender, PastTheEndItTellsWhyTheFirstSenderCouldNot) {
  asio::io_context io;
  auto refusing = [](std::string why) -> MtuSender {
    return [why](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
      throw MtuProbeUnsupported(why);
      // The unreachable co_return makes the lambda a coroutine, so the exception arises when the
      // result is awaited and not at the call itself.
      co_return MtuProbeOutcome::ok;
    };
  };
  auto silent = [](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    co_return MtuProbeOutcome::unsupported;
  };
  auto message = [&](MtuSender chain) {
    try {
      runFor(io, chain(1000, std::nullopt), 1s);
    } catch (const MtuProbeUnsupported& e) {
      return e.message();
    }
    return std::string("probed");
  };
  auto chain = firstSupportedMtuSender({refusing("echo socket refused"), refusing("no handler")});
  // The reason is that of the first sender, not "no handler" from the last one asked.
  EXPECT_EQ(message(chain), "no sender (echo socket refused)");
  EXPECT_EQ(message(chain), "no sender (echo socket refused)") << "kept once every sender is skipped";
  // A sender that answered instead of throwing brings no text, so a fixed one stands in; an empty
  // list gives no reason at all.
  EXPECT_EQ(message(firstSupportedMtuSender({silent})), "no sender (answered unsupported)");
  EXPECT_EQ(message(firstSupportedMtuSender({})), "no sender");
}

TEST(SenderMtuTester, NoSenderMeansUnsupportedNeverAFailure) {
  asio::io_context io;
  int factoryCalls = 0;
  SenderMtuTester tester(
      [&] {
        // The check and the run below each ask the factory for a sender, which makes 2.
        ++factoryCalls;
        return firstSupportedMtuSender(
            {[](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
              throw MtuProbeUnsupported("helper mtuProbe: unknown_method");
              co_return MtuProbeOutcome::ok;
            }});
      },
      kTwoHosts);
  // The tester catches the exception and gives an ordinary outcome.
  EXPECT_EQ(runFor(io, tester.check(1400), 1s), MtuProbeOutcome::unsupported);
  const auto result = runFor(io, tester.run(), 1s);
  EXPECT_TRUE(result.unsupported);
  EXPECT_EQ(result.mtu, std::nullopt);
  EXPECT_FALSE(result.minBlocked);
  EXPECT_EQ(result.toString().rfind("MtuProbeResult(unsupported", 0), 0u) << result.toString();
  EXPECT_EQ(factoryCalls, 2);
  EXPECT_EQ(MtuProbeResult::notRun().toString(), "MtuProbeResult(unsupported, 0 probes)");
}

TEST(SenderMtuTester, DefaultsToTwoAttemptsOverThePublicResolvers) {
  // The empty sender is not called here; the test just reads the settings of the probe.
  SenderMtuTester tester([] { return MtuSender{}; });
  EXPECT_EQ(tester.probe().attempts, 2);
  EXPECT_EQ(tester.probe().hosts.size(), 2u);
}

// An echo link answering from a script, remembering its targets.
class ScriptedSenderLink : public DfEchoLink {
 public:
  std::vector<EchoResult> answers;
  std::vector<std::string> targets;
  // Each echo uses up one scripted answer. front() on an empty vector is undefined, so a test must
  // supply an answer for each echo that reaches the link.
  asio::awaitable<EchoResult> echo(std::string target, int, std::chrono::milliseconds) override {
    targets.push_back(target);
    EchoResult r = answers.front();
    answers.erase(answers.begin());
    co_return r;
  }
};

TEST(BuiltinIcmpMtuSender, MapsEchoResultsAndUnavailableEchoes) {
  asio::io_context io;
  BuildSettings settings = BuildSettings::shipped();
  settings.publicResolvers = {"192.0.2.53", "192.0.2.54"};
  // The override holds while this object lives; calls without a host go to the first resolver set
  // here.
  BuildSettingsOverride local(settings);
  auto link = std::make_shared<ScriptedSenderLink>();
  link->answers = {{EchoOutcome::reply, std::nullopt},
                   {EchoOutcome::tooBigLocal, std::nullopt},
                   {EchoOutcome::noReply, "poll: errno 9"},
                   EchoResult::unavailable("no ICMP echo socket")};
  auto sender = builtinIcmpMtuSender(link);
  EXPECT_EQ(runFor(io, sender(1372, std::nullopt), 1s), MtuProbeOutcome::ok);
  EXPECT_EQ(runFor(io, sender(1372, "198.51.100.7"), 1s), MtuProbeOutcome::tooBigLocal);
  // A missing reply counts as too big for the path, even when it carries an error text.
  EXPECT_EQ(runFor(io, sender(1372, std::nullopt), 1s), MtuProbeOutcome::tooBigPath);
  try {
    runFor(io, sender(1372, std::nullopt), 1s);
    ADD_FAILURE() << "no MtuProbeUnsupported";
  } catch (const MtuProbeUnsupported& e) {
    EXPECT_EQ(e.message(), "no ICMP echo socket");
  }
  // A target that is not a dotted IPv4 address cannot be probed at all.
  EXPECT_THROW(runFor(io, sender(1372, "vpn.example"), 1s), MtuProbeUnsupported);
  EXPECT_EQ(link->targets,
            (std::vector<std::string>{"192.0.2.53", "198.51.100.7", "192.0.2.53", "192.0.2.53"}));
}

TEST(ProbePathToServer, LargestPassingSizeWithinTheTimeLimit) {
  // With manual time the 3 s sleeps cost no real waiting, and elapsed time can be compared for
  // equality.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  std::vector<std::string> causes;
  auto cause = [&](const std::string& why) { causes.push_back(why); };
  ProbePath path{1472, MtuProbeOutcome::tooBigPath, std::nullopt, {}};
  EXPECT_EQ(runFor(io,
                   probePathToServer(path.sender(), "192.0.2.9", 1, kPathToServerTimeout, cause,
                                     kPathToServerSizes),
                   5s),
            1472);
  EXPECT_EQ(path.calls.size(), 4u);
  for (const auto& [size, host] : path.calls) EXPECT_EQ(host, "192.0.2.9");
  EXPECT_TRUE(causes.empty());

  auto none = [](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    throw MtuProbeUnsupported("no sender");
    co_return MtuProbeOutcome::ok;
  };
  EXPECT_EQ(
      runFor(io, probePathToServer(none, "192.0.2.9", 1, kPathToServerTimeout, cause, kPathToServerSizes),
             5s),
      std::nullopt);
  // The reason arrives through the callback, once, and the result is empty instead of an
  // exception.
  EXPECT_EQ(causes, (std::vector<std::string>{"no sender"}));

  // 1400 answers at once, 1472 after the limit: only 1400 counts, and the
  // late answer changes nothing afterwards.
  causes.clear();
  auto slowBig = [](int payload, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    if (payload + 28 > 1400) {
      co_await rt::sleepFor(3s);
      if (payload + 28 > 1472) throw std::runtime_error("late failure");
    }
    co_return MtuProbeOutcome::ok;
  };
  const auto started = rt::LoopClock::now();
  EXPECT_EQ(
      runFor(io, probePathToServer(slowBig, "192.0.2.9", 1, kPathToServerTimeout, cause, kPathToServerSizes),
             5s),
      1400);
  // Sizes above 1400 are still asleep when the limit ends, so the call returns exactly then with
  // what has passed so far.
  EXPECT_EQ(rt::LoopClock::now() - started, kPathToServerTimeout);
  // Moves time beyond the 3 s sleeps, so anything still pending would finish now; a late exception
  // must not reach `cause`.
  qb::testing::advance(io, 5s);
  EXPECT_TRUE(causes.empty());
}

}  // namespace
}  // namespace qb
