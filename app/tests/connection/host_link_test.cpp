// The helper's host link over a real socket: a stand-in serves the helper's
// socket in this process and answers each method as the case says, so the
// link's one client, its time limits, its frame limit and its readers meet
// what a helper really sends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <map>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/evidence_digests.hpp"
#include "app/tests/connection/helper_stand_in.hpp"
#include "helper/ipc/server/digest_answers.hpp"
#include "helper/tests/unit/engine/plan/plan_test_plans.hpp"
#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using helper::IpcRequest;
using helper::IpcResponse;

// Exactly 32 lower-case hex digits, the one form `digestOf` takes. Cases that need a good digest
// reply send this text under the key the read looks for.
constexpr const char* kHostLinkDigest = "0123456789abcdef0123456789abcdef";
constexpr const char* kHostLinkFingerprint = "wifi|203.0.113.0/24|direct";
constexpr const char* kHostLinkPlan = "0b8e6f5a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
// Differs from kHostLinkPlan only in its last character, so a reply that names it is well formed
// and can fail only on the comparison of ids.
constexpr const char* kHostLinkOtherPlan = "0b8e6f5a-1c2d-4e3f-8a9b-0c1d2e3f4a5c";

// What the stand-in sends for a method: a result, an error code, nothing.
struct HostLinkReply {
  // The handler looks at `error` first, then at `result`; with neither set it gives no answer. A
  // JSON null made with `of(nullptr)` still fills `result`, so it is sent as a null answer and is
  // not the same as silence.
  std::optional<bj::value> result;
  std::optional<std::string> error;
  static HostLinkReply of(bj::value v) { return {std::move(v), std::nullopt}; }
  static HostLinkReply refused(std::string code) { return {std::nullopt, std::move(code)}; }
  static HostLinkReply silent() { return {}; }
};

class HostLinkTest : public ::testing::Test {
 protected:
  // The handler looks up `replies` anew for each request, so a test can change an answer between
  // two calls on the same link. A request is recorded before its answer is chosen, so refused and
  // silent ones count in `sent` too. A method with no entry is refused as "unknown_method".
  HostLinkTest() {
    standIn.emplace(io, path, [this](const IpcRequest& r) -> std::optional<IpcResponse> {
      sent.push_back(r);
      auto it = replies.find(r.method);
      if (it == replies.end()) return HelperStandIn::refusal(r, "unknown_method");
      if (it->second.error) return HelperStandIn::refusal(r, *it->second.error);
      if (!it->second.result) return std::nullopt;
      return HelperStandIn::result(r, *it->second.result);
    });
  }

  std::shared_ptr<HelperAutoHostLink> makeLink() {
    return std::make_shared<HelperAutoHostLink>([this](std::optional<std::string>) {
      ++connects;
      return helper::HelperClient::connect(path, ::geteuid());
    });
  }
  // The two minutes have to stay above the longest time limit a case waits for, the 30 s of a plan
  // without an answer; otherwise the run would end before the link's own limit does.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return qb::testing::runFor(io, std::move(op), 2min, real);
  }
  int sentOf(std::string_view method) const {
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [&](const auto& r) { return r.method == method; }));
  }
  // Every read of the link, each as its result in JSON or "null".
  std::map<std::string, std::string> readAll(HelperAutoHostLink& link) {
    // Brings three kinds of result to one text: a string as it is, a JSON value serialized, and
    // other types through their toMap(). An empty optional and a JSON null both show as "null", so
    // this text alone cannot tell them apart.
    auto shown = [](const auto& v) -> std::string {
      if (!v) return "null";
      if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
        return *v;
      else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, bj::value>)
        return bj::serialize(*v);
      else
        return bj::serialize(v->toMap());
    };
    // The entries of a braced list are evaluated in order, so the reads run one after the other,
    // capabilities first. The keys are the wire methods, which can differ from the function
    // called: `routeDigest` sends "evidenceDigests".
    return {{"capabilities", shown(run(link.capabilitiesAnswer()))},
            {"autoJournal", shown(run(link.journal(std::nullopt)))},
            {"autoIntent", shown(run(link.currentIntent()))},
            {"networkDigest", shown(run(link.networkDigest(kHostLinkFingerprint)))},
            {"evidenceDigests", shown(run(link.routeDigest("buc-1")))},
            {"accountScope", shown(run(link.accountScope("alice")))}};
  }
  // Sets only the plan id; the rest of the request comes from testPlanRequest. Two calls with one
  // id are expected to serialize alike, which the plan test uses to check what was sent.
  static ConnectRequest planRequest(std::string planId) {
    AutoPlanV1 plan;
    plan.planId = std::move(planId);
    return helper::testing::testPlanRequest(std::move(plan));
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  qb::testing::RunOptions real{.realIdleGrace = 20ms};
  qb::testing::TempDir dir{"qb-host-link"};
  std::string path = dir.path() + "/helper.sock";
  std::map<std::string, HostLinkReply> replies;
  std::vector<IpcRequest> sent;
  int connects = 0;
  // Last member, so it is destroyed first, while `replies` and `sent`, which its handler uses,
  // still exist. It is optional so that a test can reset it and leave no helper listening.
  std::optional<HelperStandIn> standIn;
};

// A table of replies read at the key "d". The lengths 31 and 33 sit on either side of the right
// one, and the "not hex" row has the right length but ends in "g". The "missing key" row holds a
// good digest under "e", so a good value elsewhere in the object does not count.
TEST(HostLinkDigestOf, OnlyExactlyThirtyTwoLowerCaseHexDigitsAtTheKey) {
  struct Case {
    const char* what;
    bj::value reply;
    std::optional<std::string> digest;
  } cases[] = {
      {"lower-case hex", bj::object{{"d", kHostLinkDigest}}, kHostLinkDigest},
      {"upper case", bj::object{{"d", "0123456789ABCDEF0123456789ABCDEF"}}, std::nullopt},
      {"31 characters", bj::object{{"d", "0123456789abcdef0123456789abcde"}}, std::nullopt},
      {"33 characters", bj::object{{"d", "0123456789abcdef0123456789abcdef0"}}, std::nullopt},
      {"not hex", bj::object{{"d", "0123456789abcdef0123456789abcdeg"}}, std::nullopt},
      {"a number", bj::object{{"d", 12345}}, std::nullopt},
      {"a list", bj::array{kHostLinkDigest}, std::nullopt},
      {"a list at the key", bj::object{{"d", bj::array{kHostLinkDigest}}}, std::nullopt},
      {"null at the key", bj::object{{"d", nullptr}}, std::nullopt},
      {"missing key", bj::object{{"e", kHostLinkDigest}}, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(digestOf(c.reply, "d"), c.digest) << c.what;
}

// Runs the six reads against good answers, then checks the request each one sent. The three digest
// reads get the same digest under three different keys, so each must look at its own key to find
// it.
TEST_F(HostLinkTest, EachReadSendsItsMethodAndParamsAndReadsAGoodAnswer) {
  const AutoIntent intent{"epoch-1", 4};
  replies["capabilities"] = HostLinkReply::of(bj::array{"mtu", "autoEvidenceDigests"});
  // A page with no entries is still a page: the read below must give a value for it, not null.
  replies["autoJournal"] = HostLinkReply::of(bj::object{{"hostEpoch", "epoch-1"}, {"entries", bj::array{}}});
  replies["autoIntent"] = HostLinkReply::of(bj::object{{"hostEpoch", "epoch-1"}, {"intent", intent.toMap()}});
  replies["networkDigest"] = HostLinkReply::of(bj::object{{"networkDigest", kHostLinkDigest}});
  replies["evidenceDigests"] = HostLinkReply::of(bj::object{{"routeDigest", kHostLinkDigest}});
  replies["accountScope"] = HostLinkReply::of(bj::object{{"accountScope", kHostLinkDigest}});
  auto link = makeLink();
  auto got = readAll(*link);
  EXPECT_EQ(got["capabilities"], R"(["mtu","autoEvidenceDigests"])");
  EXPECT_NE(got["autoJournal"], "null");
  EXPECT_NE(got["autoIntent"], "null");
  EXPECT_EQ(got["networkDigest"], kHostLinkDigest);
  EXPECT_EQ(got["evidenceDigests"], kHostLinkDigest);
  EXPECT_EQ(got["accountScope"], kHostLinkDigest);
  // The six reads went over one connection; the link keeps its client from one read to the next.
  EXPECT_EQ(connects, 1);

  std::map<std::string, std::string> params;
  // Keeps the last request of each method. The comparisons below are on serialized text, and a
  // Boost.JSON object keeps the order in which keys were inserted, so the order of the parameters
  // is checked as well as their values.
  for (const auto& r : sent) params[r.method] = bj::serialize(r.params);
  EXPECT_EQ(params["capabilities"], "{}");
  // Without a cursor the key is left out rather than sent as null, and the limit not given by the
  // caller goes out as 100.
  EXPECT_EQ(params["autoJournal"], R"({"limit":100})");
  EXPECT_EQ(params["autoIntent"], "{}");
  EXPECT_EQ(params["networkDigest"], R"({"fingerprint":"wifi|203.0.113.0/24|direct"})");
  // Only a server id: the route and the proxy go as empty texts, in order.
  EXPECT_EQ(params["evidenceDigests"], R"({"serverId":"buc-1","route":"","proxy":""})");
  EXPECT_EQ(params["accountScope"], R"({"username":"alice"})");

  // Emptied so that the next two requests stand at index 0 and 1.
  sent.clear();
  run(link->journal(AutoJournalCursor{"epoch-1", 7}, 10));
  run(link->routeDigest("buc-1", "tcp.primary", "proxy.lan:3128"));
  ASSERT_EQ(sent.size(), 2u);
  // With a cursor and a limit given, both are sent: the cursor as a nested object, the limit as
  // the caller's 10 in place of 100.
  EXPECT_EQ(bj::serialize(sent[0].params), R"({"cursor":{"hostEpoch":"epoch-1","seq":7},"limit":10})");
  EXPECT_EQ(bj::serialize(sent[1].params),
            R"({"serverId":"buc-1","route":"tcp.primary","proxy":"proxy.lan:3128"})");
}

// Gives the same unusable answer to all six methods and expects null from the five reads that
// interpret their answer. Capabilities are passed through as they came, so there only a failed
// call, or an answer that is itself null, shows as "null".
TEST_F(HostLinkTest, EveryReadIsNullOnABadOrFailedAnswer) {
  // 1 << 20 is 1,048,576 characters; the quotes and the rest of the response make the frame longer
  // still.
  const std::string mib(1 << 20, 'a');
  struct Case {
    const char* what;
    HostLinkReply reply;
    // The capabilities answer goes back unchanged when it arrives at all.
    std::string capabilities;
  } cases[] = {
      {"a list", HostLinkReply::of(bj::array{kHostLinkDigest}), R"(["0123456789abcdef0123456789abcdef"])"},
      {"null", HostLinkReply::of(nullptr), "null"},
      {"a number", HostLinkReply::of(7), "7"},
      {"wrong types inside",
       HostLinkReply::of(bj::object{{"hostEpoch", 1},
                                    {"entries", "x"},
                                    {"networkDigest", 1},
                                    {"routeDigest", true},
                                    {"accountScope", bj::array{}}}),
       R"({"hostEpoch":1,"entries":"x","networkDigest":1,"routeDigest":true,"accountScope":[]})"},
      {"an error reply", HostLinkReply::refused("unknown_method"), "null"},
      {"a 1 MiB text over the frame limit", HostLinkReply::of(bj::string(mib)), "null"},
  };
  // Each case gets its own link, so that no capabilities answer cached in an earlier case can
  // stand in for the one under test.
  for (const auto& c : cases) {
    for (auto m :
         {"capabilities", "autoJournal", "autoIntent", "networkDigest", "evidenceDigests", "accountScope"})
      replies[m] = c.reply;
    auto link = makeLink();
    auto got = readAll(*link);
    EXPECT_EQ(got["capabilities"], c.capabilities) << c.what;
    for (auto m : {"autoJournal", "autoIntent", "networkDigest", "evidenceDigests", "accountScope"})
      EXPECT_EQ(got[m], "null") << c.what << ": " << m;
    run(link->dispose());
  }
  // The frame limit ended each link it broke; the next ask opened a new one.
  EXPECT_GT(connects, static_cast<int>(std::size(cases)));
}

// Lets three reads go unanswered and measures how long each takes to give up.
TEST_F(HostLinkTest, AReadWithoutAnswerIsNullAtItsTimeLimit) {
  for (auto m : {"capabilities", "autoIntent", "networkDigest"}) replies[m] = HostLinkReply::silent();
  auto link = makeLink();
  // Connects beforehand, so that the times measured below cover the reads alone and not the
  // opening of the link.
  run(link->client());
  struct Case {
    const char* what;
    // The reads return different types, so each is reduced to whether it gave a value. These
    // lambdas are coroutines that reach `link` through their closure, which must outlive the run;
    // the copy held in `cases` does.
    std::function<boost::asio::awaitable<bool>()> read;
    rt::LoopClock::duration limit;
  } cases[] = {
      {"capabilities",
       [&]() -> boost::asio::awaitable<bool> { co_return (co_await link->capabilitiesAnswer()).has_value(); },
       3s},
      {"intent",
       [&]() -> boost::asio::awaitable<bool> { co_return (co_await link->currentIntent()).has_value(); },
       10s},
      {"network digest",
       [&]() -> boost::asio::awaitable<bool> { co_return (co_await link->networkDigest("x")).has_value(); },
       10s},
  };
  // The wait must fall in a window of one second from the limit: for capabilities at least 3 s and
  // less than 4 s, for the other two at least 10 s and less than 11 s.
  for (const auto& c : cases) {
    const auto start = rt::LoopClock::now();
    EXPECT_FALSE(run(c.read())) << c.what;
    EXPECT_GE(rt::LoopClock::now() - start, c.limit) << c.what;
    EXPECT_LT(rt::LoopClock::now() - start, c.limit + 1s) << c.what;
  }
  // A late answer never arrived, and the link lives on.
  EXPECT_EQ(connects, 1);
}

TEST_F(HostLinkTest, CapabilitiesAreAskedOncePerClientAndTwoFirstReadsShareOneConnect) {
  replies["capabilities"] = HostLinkReply::of(bj::array{"mtu"});
  auto link = makeLink();
  std::vector<std::optional<bj::value>> got;
  for (int i = 0; i < 2; ++i)
    rt::spawn(io,
              [](std::shared_ptr<HelperAutoHostLink> l,
                 std::vector<std::optional<bj::value>>* out) -> boost::asio::awaitable<void> {
                // The lambda captures nothing and takes its data as parameters, because those are
                // copied into the coroutine while the temporary lambda is gone after the spawn.
                // `got` is reached by pointer and must live until both have pushed their answer.
                out->push_back(co_await l->capabilitiesAnswer());
              }(link, &got));
  qb::testing::driveUntil(
      io, [&] { return got.size() == 2; }, 5s, real);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(connects, 1);
  // The accepting side agrees with the connector's own count: two first reads, one link.
  EXPECT_EQ(standIn->counts().links, 1);
  EXPECT_EQ(got[0], got[1]);
  // Both overlapped on the new client, so both may have asked; after that
  // the cache answers.
  const int asked = sentOf("capabilities");
  EXPECT_LE(asked, 2);
  EXPECT_EQ(run(link->capabilitiesAnswer()), bj::value(bj::array{"mtu"}));
  EXPECT_EQ(sentOf("capabilities"), asked);

  // The client's link ends: the next ask opens a new one and asks again,
  // with the helper's new answer.
  replies["capabilities"] = HostLinkReply::of(bj::array{"mtu", "autoEvidenceDigests"});
  auto old = run(link->client());
  run(old->close());
  EXPECT_EQ(run(link->capabilitiesAnswer()), bj::value(bj::array{"mtu", "autoEvidenceDigests"}));
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(sentOf("capabilities"), asked + 1);
  // A failed ask caches nothing.
  replies["capabilities"] = HostLinkReply::refused("busy");
  // The client is closed again so that the refused ask cannot be answered from the cache. The next
  // ask, on the client opened for it, must then go to the helper once more.
  run(run(link->client())->close());
  EXPECT_FALSE(run(link->capabilitiesAnswer()));
  replies["capabilities"] = HostLinkReply::of(bj::array{"mtu"});
  EXPECT_EQ(run(link->capabilitiesAnswer()), bj::value(bj::array{"mtu"}));
  // Counted from `asked`: one request after the first close, one that was refused, and one more
  // because the refusal was not kept.
  EXPECT_EQ(sentOf("capabilities"), asked + 3);
}

// The reads hide a missing helper behind null, while a plan reports it as an exception, so its
// caller knows that it was not taken.
TEST_F(HostLinkTest, AHelperThatIsNotThereGivesNullReadsAndAConnectErrorToThePlan) {
  standIn.reset();
  auto link = makeLink();
  const auto start = rt::LoopClock::now();
  for (const auto& [method, result] : readAll(*link)) EXPECT_EQ(result, "null") << method;
  // Six reads at no more than 3 s each, 18 s together.
  EXPECT_LE(rt::LoopClock::now() - start, 3s * 6);
  EXPECT_THROW(run(link->connectPlan(planRequest(kHostLinkPlan))), std::exception);
  // A disposed link opens nothing more.
  const int before = connects;
  run(link->dispose());
  EXPECT_FALSE(run(link->capabilitiesAnswer()));
  // `connects` counts attempts, so an equal number shows that the disposed link did not even try
  // to connect.
  EXPECT_EQ(connects, before);
}

// Follows one link through the outcomes of a plan: a request without a plan, replies that are read
// into a value, a broken link, an error reply and no reply at all.
TEST_F(HostLinkTest, APlanIsSentWithItsRequestAndItsReplyReadAgainstItsId) {
  auto link = makeLink();
  try {
    run(link->connectPlan(ConnectRequest{}));
    ADD_FAILURE() << "a request without a plan was sent";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "connectPlan needs a request with a plan");
  }
  // The missing plan is noticed before the connector is called, so the faulty request costs no
  // connection and leaves no client behind.
  EXPECT_EQ(connects, 0);
  EXPECT_FALSE(link->hasClient());

  const AutoIntent intent{"epoch-1", 2};
  struct Case {
    const char* what;
    bj::value reply;
    // An acceptance counts only if it names the plan that was sent. A rejection without a reason
    // becomes "unspecified", and a reply of another shape gives AutoNotUnderstood as a value, not
    // as an exception.
    AutoConnectReply expected;
  } cases[] = {
      {"accepted", AutoAccepted{kHostLinkPlan, intent}.toMap(), AutoAccepted{kHostLinkPlan, intent}},
      {"accepted for another plan", AutoAccepted{kHostLinkOtherPlan, intent}.toMap(), AutoNotUnderstood{}},
      {"rejected", bj::object{{"rejected", bj::object{{"reason", "plan_stale"}}}},
       AutoRejected{"plan_stale"}},
      {"rejected without a reason", bj::object{{"rejected", bj::object{}}}, AutoRejected{"unspecified"}},
      {"a list", bj::array{}, AutoNotUnderstood{}},
      {"null", nullptr, AutoNotUnderstood{}},
  };
  for (const auto& c : cases) {
    replies["connect"] = HostLinkReply::of(c.reply);
    EXPECT_EQ(run(link->connectPlan(planRequest(kHostLinkPlan))), c.expected) << c.what;
  }
  // Over the frame limit the link itself fails, and the plan's caller hears
  // it; the next plan goes on a new link.
  replies["connect"] = HostLinkReply::of(bj::string(std::string(1 << 20, 'x')));
  EXPECT_THROW(run(link->connectPlan(planRequest(kHostLinkPlan))), helper::IpcError);
  // Still the first connection: the link does not send the plan again by itself after the failure.
  // Only the caller's next plan opens the second one.
  EXPECT_EQ(connects, 1);
  replies["connect"] = HostLinkReply::of(AutoAccepted{kHostLinkPlan, intent}.toMap());
  EXPECT_EQ(run(link->connectPlan(planRequest(kHostLinkPlan))),
            AutoConnectReply(AutoAccepted{kHostLinkPlan, intent}));
  EXPECT_EQ(connects, 2);
  // Refers to an element of `sent`, so it has to be used before the next run: another request
  // appended to the vector may move its elements.
  const auto& request =
      *std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.method == "connect"; });
  EXPECT_EQ(bj::serialize(request.params), bj::serialize(planRequest(kHostLinkPlan).toMap()));

  // An error reply ends in an IpcError carrying the helper's code, unlike a "rejected" result,
  // which is returned as AutoRejected.
  replies["connect"] = HostLinkReply::refused("engine_too_old");
  try {
    run(link->connectPlan(planRequest(kHostLinkPlan)));
    ADD_FAILURE() << "an error reply was taken";
  } catch (const helper::IpcError& e) {
    EXPECT_EQ(e.code(), "engine_too_old");
  }
  replies["connect"] = HostLinkReply::silent();
  const auto start = rt::LoopClock::now();
  // A plan may wait longer than the reads do: it times out after 30 s, and the caller gets an
  // exception rather than an empty result.
  EXPECT_THROW(run(link->connectPlan(planRequest(kHostLinkPlan))), helper::IpcTimeoutError);
  EXPECT_GE(rt::LoopClock::now() - start, 30s);
  EXPECT_LT(rt::LoopClock::now() - start, 31s);
}

// The provider gives both digests or none. It asks for the route digest first, so a helper that
// refuses that one is not asked for the network digest.
TEST_F(HostLinkTest, EvidenceDigestsCheckTheCachedCapabilitiesAndAskTheRouteFirst) {
  replies["capabilities"] = HostLinkReply::of(bj::array{"autoEvidenceDigests"});
  replies["networkDigest"] = HostLinkReply::of(bj::object{{"networkDigest", kHostLinkDigest}});
  replies["evidenceDigests"] = HostLinkReply::refused("unknown_method");
  std::shared_ptr<AutoHostLink> link = makeLink();
  auto digests = evidenceDigestsProvider(link);
  const NetworkFingerprint fp{Transport::wifi, "203.0.113.0/24", false};
  // No route digest: none, and the network digest is not asked.
  EXPECT_FALSE(run(digests->digests(fp, "", "", "buc-1")));
  EXPECT_EQ(sentOf("networkDigest"), 0);
  replies["evidenceDigests"] = HostLinkReply::of(bj::object{{"routeDigest", kHostLinkDigest}});
  EXPECT_EQ(run(digests->digests(fp, "", "", "buc-1")),
            (EvidenceDigestPair{kHostLinkDigest, kHostLinkDigest}));
  // The availability check ran on both calls, on the one cached answer.
  EXPECT_EQ(sentOf("capabilities"), 1);
  // The search gives the first "networkDigest" request; there is one because the second call got
  // its route digest and went on.
  EXPECT_EQ(bj::serialize(std::find_if(sent.begin(), sent.end(),
                                       [](const auto& r) { return r.method == "networkDigest"; })
                              ->params),
            R"({"fingerprint":"wifi|203.0.113.0/24|direct"})");
  // Without a link the provider is still an object, one that has no digests, so callers need no
  // null check.
  EXPECT_TRUE(std::dynamic_pointer_cast<NoEvidenceDigests>(evidenceDigestsProvider(nullptr)));
}

// Computes each digest twice from one secret, with the helper's answer function and with the app's
// own, and expects equal text. If the two rules drift apart, digests from the two sides no longer
// match.
TEST(HostLinkKeyedDigests, TheAppsRuleGivesTheHelpersDigests) {
  const std::vector<std::uint8_t> secret(16, 0xa5);
  const bj::object route{{"serverId", "buc-1"}, {"route", "tcp.primary"}, {"proxy", "proxy.lan:3128"}};
  EXPECT_EQ(helper::answerEvidenceDigest("evidenceDigests", route, secret).at("routeDigest"),
            bj::value(evidenceRouteDigest(secret, "buc-1", "tcp.primary", "proxy.lan:3128")));
  const bj::object network{{"fingerprint", kHostLinkFingerprint}};
  EXPECT_EQ(helper::answerEvidenceDigest("networkDigest", network, secret).at("networkDigest"),
            bj::value(keyedEvidenceDigest(secret, kHostLinkFingerprint)));
  // A secret of 15 bytes is refused, while the 16 bytes used above are enough.
  EXPECT_THROW(keyedEvidenceDigest(std::vector<std::uint8_t>(15, 1), "x"), std::invalid_argument);
}

}  // namespace
}  // namespace qb::app::testing
