// The learning context of an Automatic plan: its key byte for byte, one
// route for a server's name and address, the CPU class under which it
// counts, the key helpers and when a pending user test rides on the plan.

#include <gtest/gtest.h>

#include "app/connection/learning_merge.hpp"
#include "app/connection/plan_choices.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// Five made-up digests of 32 hexadecimal digits, each one digit repeated except the scope, so it
// is easy to see in an expected key which part came from where.
constexpr char kLearnScope[] = "0123456789abcdef0123456789abcdef";
constexpr char kLearnNet[] = "11111111111111111111111111111111";
constexpr char kLearnNameRoute[] = "22222222222222222222222222222222";
constexpr char kLearnIpRoute[] = "33333333333333333333333333333333";
constexpr char kLearnRelayRoute[] = "44444444444444444444444444444444";

// The helper's digests: one per route label, each label asked recorded.
class LearnDigestsStandIn : public EvidenceDigests {
 public:
  boost::asio::awaitable<std::optional<EvidenceDigestPair>> digests(NetworkFingerprint, std::string proxy,
                                                                    std::string route,
                                                                    std::string serverId) override {
    // The order of the calls is recorded too, for example "directName buc-1" and then "directIp
    // buc-1". The proxy is added only when there is one.
    asked.push_back(route + " " + serverId + (proxy.empty() ? "" : " via " + proxy));
    if (route == "relay") co_return EvidenceDigestPair{kLearnNet, kLearnRelayRoute};
    // Every label other than relay and directIp gets the name's digest. The network digest is the
    // same for all of them, so contexts in these tests differ by route and not by network.
    co_return EvidenceDigestPair{kLearnNet, route == "directIp" ? ipRoute : kLearnNameRoute};
  }
  // Can be changed by a test, to make the address and the name give the same digest.
  std::string ipRoute = kLearnIpRoute;
  std::vector<std::string> asked;
};

// A sample may exist and still have no capacity. That is not the same as having no sample, and the
// tests below use both.
CpuSampleV1 learnSampleOf(std::optional<double> cores) {
  CpuSampleV1 s;
  s.windowMs = 5000;
  s.availableCapacity = cores;
  return s;
}

// One server under different kinds of endpoint: the server id stays buc-1 while the dial text is
// an address for directIp and a name otherwise. Only the kind may then decide the route.
Candidate learnCandidate(EndpointKind kind) {
  ServerEndpoint e;
  e.serverId = "buc-1";
  e.dial = kind == EndpointKind::directIp ? "192.0.2.10" : "buc-1.example.net";
  e.kind = kind;
  return Candidate{e, 443, 0};
}

NetworkFingerprint learnFingerprint(Transport transport = Transport::ethernet) {
  NetworkFingerprint fp;
  fp.transport = transport;
  // The public prefix is required: without it there is no context, as a test below shows.
  fp.publicPrefix = "203.0.113.0/24";
  return fp;
}

class LearningContextTest : public ControllerHarness {
 protected:
  // The member is already initialized when this body runs, so deps and the test hold the same
  // object and the test can read what was asked.
  LearningContextTest() { deps.tuning.evidenceDigests = digests; }

  std::optional<EvidenceContext> contextOf(std::optional<Candidate> first,
                                           NetworkFingerprint fp = learnFingerprint(),
                                           std::optional<ProxyConfig> proxy = std::nullopt,
                                           std::optional<std::string> scope = std::string(kLearnScope)) {
    // Works on the current controller, so a test has to call make() first.
    return qb::testing::runFor(
        io,
        partsOf(*controller)
            .planPath.evidenceContext(std::move(scope), std::move(first), std::move(fp), std::move(proxy),
                                      caps, AutoLearning{}),
        10s);
  }

  // The 20 given here comes back as the context's engineBuild.
  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
  std::shared_ptr<LearnDigestsStandIn> digests = std::make_shared<LearnDigestsStandIn>();
};

// The key other installs and later versions must read as the same context:
// compared as text, so every byte counts.
TEST_F(LearningContextTest, TheContextKeyIsByteExact) {
  // The CPU class can come from a sample, from the remembered text or from neither. The cases go
  // through these sources, and the class is the last element of the key.
  struct Case {
    const char* what;
    std::optional<double> sampleCores;
    std::optional<std::string> remembered;
    bool viaProxy;
    Transport transport;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"no CPU reading", std::nullopt, std::nullopt, false, Transport::ethernet,
       R"(["v1","0123456789abcdef0123456789abcdef","11111111111111111111111111111111","ethernet",false,)"
       R"("22222222222222222222222222222222","helper","dp-2",1,"?","unknown"])"},
      {"a sample of four cores, via a proxy, on Wi-Fi", 4.0, std::nullopt, true, Transport::wifi,
       R"(["v1","0123456789abcdef0123456789abcdef","11111111111111111111111111111111","wifi",true,)"
       R"("22222222222222222222222222222222","helper","dp-2",1,"?","upTo4"])"},
      {"the remembered class without a sample", std::nullopt, std::string("upTo8"), false,
       Transport::ethernet,
       R"(["v1","0123456789abcdef0123456789abcdef","11111111111111111111111111111111","ethernet",false,)"
       R"("22222222222222222222222222222222","helper","dp-2",1,"?","upTo8"])"},
      {"the sample's class over the remembered one", 12.0, std::string("upTo2"), false, Transport::ethernet,
       R"(["v1","0123456789abcdef0123456789abcdef","11111111111111111111111111111111","ethernet",false,)"
       R"("22222222222222222222222222222222","helper","dp-2",1,"?","above8"])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The preferences outlive the controller made for each case, so the class an earlier case left
    // behind has to go first.
    prefs->remove("autoCpuClass");
    if (k.remembered) prefs->set("autoCpuClass", *k.remembered);
    auto& c = make();
    // Without cores in the case no sample is given at all, which is what lets the remembered class
    // through. The sample goes to the controller's notes, so make() has to come first.
    if (k.sampleCores) partsOf(c).notes.takeCpuSample(learnSampleOf(k.sampleCores), std::nullopt);
    std::optional<ProxyConfig> proxy;
    // In the key the proxy shows only as true in the fifth place. Its address goes to the digests
    // and does not appear in the text.
    if (k.viaProxy) proxy = ProxyConfig::parse("10.0.0.8:3128", "", std::nullopt);
    const auto context =
        contextOf(learnCandidate(EndpointKind::directName), learnFingerprint(k.transport), proxy);
    ASSERT_TRUE(context);
    // The capacity bounds are inclusive: 4.0 cores count as upTo4. With 12.0 cores the sample
    // gives above8 and beats the remembered upTo2.
    EXPECT_EQ(context->key(), k.key);
    // The build, the metered flag and the twins are no part of the key.
    EXPECT_EQ(context->engineBuild, "20");
    EXPECT_FALSE(context->metered);
  }
}

// The lane keys and the network key are derived from that text.
TEST_F(LearningContextTest, LaneAndNetworkKeysWrapTheContextKey) {
  make();
  const auto context = contextOf(learnCandidate(EndpointKind::directName));
  ASSERT_TRUE(context);
  const std::string key = context->key();
  // The primary TCP lane has no wrapping of its own: its key is the plain context key. Other
  // lanes, such as DNS below, get an array with a version and the lane's name.
  EXPECT_EQ(autoLaneContextKey(*context, AutoLane::tcpPrimary), key);
  // The context key rides as a text inside the lane's array.
  const std::string dns = autoLaneContextKey(*context, AutoLane::restrictedDns);
  EXPECT_EQ(dns,
            R"(["lane-v1","restricted.dns","[\"v1\",\"0123456789abcdef0123456789abcdef\",)"
            R"(\"11111111111111111111111111111111\",\"ethernet\",false,\"22222222222222222222222222222222\",)"
            R"(\"helper\",\"dp-2\",1,\"?\",\"unknown\"]"])");
  const std::string starred =
      R"(["v1","0123456789abcdef0123456789abcdef","11111111111111111111111111111111","ethernet",false,)"
      R"("*","helper","dp-2",1,"?","unknown"])";
  // The network key puts a star in place of the route digest and leaves the rest alone, so all
  // routes of one network meet under the same key.
  EXPECT_EQ(autoLaneNetworkKey(key), starred);
  // For a lane key the star has to go into the context key nested inside it, with the escaped
  // quotes kept as they were.
  EXPECT_EQ(autoLaneNetworkKey(dns),
            R"(["lane-v1","restricted.dns","[\"v1\",\"0123456789abcdef0123456789abcdef\",)"
            R"(\"11111111111111111111111111111111\",\"ethernet\",false,\"*\",)"
            R"(\"helper\",\"dp-2\",1,\"?\",\"unknown\"]"])");
}

// A server reached by its address or by its name is one route: the name's
// digest for both, the address's as the peer; a relay has no peer.
TEST_F(LearningContextTest, AddressAndNameEndpointsShareOneRoute) {
  // asked lists the digests a context needs. Both direct kinds ask for the name and the address,
  // in that order, whichever one the plan starts with.
  struct Case {
    EndpointKind kind;
    std::vector<std::string> asked;
    std::string route;
    std::vector<std::string> peers;
  };
  const std::vector<Case> cases = {
      {EndpointKind::directIp, {"directName buc-1", "directIp buc-1"}, kLearnNameRoute, {kLearnIpRoute}},
      {EndpointKind::directName, {"directName buc-1", "directIp buc-1"}, kLearnNameRoute, {kLearnIpRoute}},
      {EndpointKind::relay, {"relay buc-1"}, kLearnRelayRoute, {}},
  };
  make();
  std::optional<std::string> directKey;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(kEndpointKindNames[static_cast<int>(k.kind)]));
    digests->asked.clear();
    const auto context = contextOf(learnCandidate(k.kind));
    ASSERT_TRUE(context);
    EXPECT_EQ(digests->asked, k.asked);
    EXPECT_EQ(context->routeDigest, k.route);
    EXPECT_EQ(context->twinRouteDigests, k.peers);
    // A relay has a route of its own, so it takes no part in the comparison of the direct keys.
    if (k.kind == EndpointKind::relay) continue;
    // Empty in the first direct case, which just stores its key. The second direct case then has
    // to give the very same text.
    if (directKey) {
      EXPECT_EQ(context->key(), *directKey);
    }
    directKey = context->key();
  }
  // An address whose digest is the name's own is no peer.
  digests->ipRoute = kLearnNameRoute;
  // Both labels now give one digest, and a route must not be listed as its own peer.
  const auto same = contextOf(learnCandidate(EndpointKind::directIp));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->twinRouteDigests.empty());
}

// Each expectation takes away one input and keeps the others: the first candidate, the public
// prefix, the account scope and last the digests.
TEST_F(LearningContextTest, NoContextWithoutItsInputs) {
  make();
  NetworkFingerprint noPrefix = learnFingerprint();
  noPrefix.publicPrefix.reset();
  EXPECT_FALSE(contextOf(std::nullopt));
  EXPECT_FALSE(contextOf(learnCandidate(EndpointKind::directName), noPrefix));
  EXPECT_FALSE(
      contextOf(learnCandidate(EndpointKind::directName), learnFingerprint(), std::nullopt, std::nullopt));
  deps.tuning.evidenceDigests = std::make_shared<NoEvidenceDigests>();
  // A new controller is built after the swap, so that the context is asked of the digests that
  // have none to give.
  make();
  EXPECT_FALSE(contextOf(learnCandidate(EndpointKind::directName)));
}

// A class the newest sample shows is remembered once it is known; an
// unknown one never replaces what is remembered.
TEST_F(LearningContextTest, TheCpuClassNowIsRememberedWhenNewlyKnown) {
  // now is the class the plan would use and after is what the store holds once it was asked. They
  // differ when nothing is known: unknown is used, but it is not stored.
  struct Case {
    const char* what;
    std::optional<double> cores;
    std::optional<std::string> remembered;
    CpuCapacityClass now;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"nothing known", std::nullopt, std::nullopt, CpuCapacityClass::unknown, std::nullopt},
      {"a sample without capacity", std::nullopt, std::string("upTo2"), CpuCapacityClass::upTo2,
       std::string("upTo2")},
      {"a new class", 2.0, std::nullopt, CpuCapacityClass::upTo2, std::string("upTo2")},
      {"a changed class", 6.0, std::string("upTo2"), CpuCapacityClass::upTo8, std::string("upTo8")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Clears what the case before remembered, since the same preferences serve the whole loop.
    prefs->remove("autoCpuClass");
    if (k.remembered) prefs->set("autoCpuClass", *k.remembered);
    auto& c = make();
    // Every case gives a sample, also the first two, where it carries no capacity. There the
    // remembered class, if any, has to stand in.
    partsOf(c).notes.takeCpuSample(learnSampleOf(k.cores), std::nullopt);
    // Reading the class is also what stores it, so this line has to run before the stored value is
    // looked at. With 6.0 cores the class is upTo8 and replaces upTo2.
    EXPECT_EQ(partsOf(c).planPath.cpuClassNow(), k.now);
    const auto stored = deps.learning->lastCpuClass();
    EXPECT_EQ(stored ? std::optional<std::string>(std::string(*stored)) : std::nullopt, k.after);
  }
}

// Builds by hand a context with the scope, network and route the fixture's digests give, for tests
// of the key helpers that need no controller.
EvidenceContext learnContext(CpuCapacityClass cls = CpuCapacityClass::unknown) {
  EvidenceContext c;
  c.accountScope = kLearnScope;
  c.networkDigest = kLearnNet;
  c.transport = Transport::ethernet;
  c.routeDigest = kLearnNameRoute;
  c.engineId = "helper";
  c.engineVersion = "dp-2";
  c.cap = EvidenceCap::unknownCap();
  c.cpuClass = cls;
  return c;
}

TEST(CpuClassFor, TheSamplesClassElseTheRememberedOne) {
  struct Case {
    std::optional<double> cores;
    bool sample;
    std::optional<CpuCapacityClass> remembered;
    CpuCapacityClass out;
  };
  // The first case has both sources and the sample wins: 1.0 core is upTo1 although above8 is
  // remembered. A capacity of 0.0 is no usable reading, so with nothing remembered the class is
  // unknown.
  for (const Case& k : {Case{1.0, true, CpuCapacityClass::above8, CpuCapacityClass::upTo1},
                        Case{std::nullopt, true, CpuCapacityClass::upTo4, CpuCapacityClass::upTo4},
                        Case{0.0, true, std::nullopt, CpuCapacityClass::unknown},
                        Case{std::nullopt, false, CpuCapacityClass::upTo2, CpuCapacityClass::upTo2},
                        Case{std::nullopt, false, std::nullopt, CpuCapacityClass::unknown}}) {
    const auto sample = k.sample ? std::optional<CpuSampleV1>(learnSampleOf(k.cores)) : std::nullopt;
    // A case without cores is printed as -1, which no case uses as a real value.
    EXPECT_EQ(cpuClassFor(sample, k.remembered), k.out) << k.cores.value_or(-1) << " " << k.sample;
  }
}

// Works on the key's text, not on a context. A key already stored under the unknown class can move
// to the known one, while a key with a known class is never changed.
TEST(AdoptedContextKey, OnlyAnUnknownClassTakesAKnownOne) {
  const EvidenceContext unknown = learnContext();
  const EvidenceContext four = learnContext(CpuCapacityClass::upTo4);
  // The context key sits inside this one as escaped text, so the class has to be replaced within
  // the nested key.
  const std::string lane = autoLaneContextKey(unknown, AutoLane::restrictedRudp);
  struct Case {
    const char* what;
    std::string key;
    std::optional<CpuCapacityClass> cls;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"unknown takes the class", unknown.key(), CpuCapacityClass::upTo4, four.key()},
      {"a lane key too", lane, CpuCapacityClass::upTo4, autoLaneContextKey(four, AutoLane::restrictedRudp)},
      {"a known class stays", four.key(), CpuCapacityClass::above8, four.key()},
      {"no class given", unknown.key(), std::nullopt, unknown.key()},
      {"the unknown class given", unknown.key(), CpuCapacityClass::unknown, unknown.key()},
      {"not a key", "not a key", CpuCapacityClass::upTo4, "not a key"},
  };
  // The last case is a text that is no key at all. It has to come back as it was, without an
  // exception.
  for (const Case& k : cases) EXPECT_EQ(adoptedContextKey(k.key, k.cls), k.out) << k.what;
}

// Twin keys are other keys under which the same context may have been stored. For upTo8 the key
// with the unknown class is one of them, and exactly once.
TEST(AutoContextTwinKeys, TheUnknownClassTwinOnlyForAKnownClass) {
  for (const CpuCapacityClass cls : {CpuCapacityClass::unknown, CpuCapacityClass::upTo8}) {
    EvidenceContext c = learnContext(cls);
    const auto twins = autoContextTwinKeys(c);
    const std::string unknownKey = c.withCpuClass(CpuCapacityClass::unknown).key();
    // For the unknown class this is the context's own key, so it must not be listed. That gives 0
    // here and 1 for a known class.
    EXPECT_EQ(std::count(twins.begin(), twins.end(), unknownKey), cls == CpuCapacityClass::unknown ? 0 : 1);
    EXPECT_EQ(std::count(twins.begin(), twins.end(), c.key()), 0);
  }
}

// Less than 120 s after it was asked for, and the keys match: one asked
// exactly 120 s ago is too late, one from the future never rides.
TEST(UserTestRiding, WithinTheWindowAndForThisContextOnly) {
  const EvidenceContext known = [] {
    EvidenceContext c = learnContext(CpuCapacityClass::upTo4);
    c.twinRouteDigests = {kLearnIpRoute};
    return c;
  }();
  // Three keys next to the context's own: two it accepts, by class and by the address's route, and
  // one on a route that is not among its peers.
  const std::string asUnknown = known.withCpuClass(CpuCapacityClass::unknown).key();
  const std::string viaAddress = known.withRouteDigest(kLearnIpRoute).key();
  const std::string elsewhere = known.withRouteDigest(kLearnRelayRoute).key();
  AutoExperimentRequest request;
  // The test only checks that the request comes back unchanged, so any pair would do.
  request.pair = AutoCountCandidate{4, false};
  struct Case {
    const char* what;
    std::int64_t ageMs;
    std::string key;
    // With a remembered class the key is first raised from unknown to that class and then matches
    // directly. Without one the same key still matches, as a twin.
    std::optional<CpuCapacityClass> remembered;
    bool rides;
  };
  const std::vector<Case> cases = {
      {"just asked", 0, known.key(), std::nullopt, true},
      {"119 s ago", 119'000, known.key(), std::nullopt, true},
      {"119.999 s ago", 119'999, known.key(), std::nullopt, true},
      {"120 s ago", 120'000, known.key(), std::nullopt, false},
      {"from the future", -1, known.key(), std::nullopt, false},
      {"asked before the class was known", 1'000, asUnknown, CpuCapacityClass::upTo4, true},
      {"a twin key: the unknown class", 1'000, asUnknown, std::nullopt, true},
      {"a twin key: the address's route", 1'000, viaAddress, std::nullopt, true},
      {"another route", 1'000, elsewhere, std::nullopt, false},
  };
  // A fixed time passed in as now, so the limits can be tested to the millisecond without a clock.
  constexpr std::int64_t kNow = 1'700'000'000'000;
  for (const Case& k : cases) {
    // The time of asking is now less the age: an age of 119'999 ms is the last that rides, and an
    // age of -1 means it was asked 1 ms after now.
    const auto rides = userTestRiding(kNow - k.ageMs, k.key, request, known, k.remembered, kNow);
    EXPECT_EQ(rides.has_value(), k.rides) << k.what;
    if (rides) {
      EXPECT_EQ(*rides, request) << k.what;
    }
  }
  // Without a context there is nothing to compare the key with, so even a test asked this moment
  // does not ride.
  EXPECT_FALSE(userTestRiding(kNow, known.key(), request, std::nullopt, std::nullopt, kNow));
  // The time rule alone, without keys, has the same edge: 119'999 ms is still wanted and 120'000
  // ms is not.
  EXPECT_TRUE(userTestStillWanted(0, 119'999));
  EXPECT_FALSE(userTestStillWanted(0, 120'000));
}

// The three mappings move every key of the peer digest to the route's own,
// in the context, its lanes, the plan contexts and the pending experiments;
// keys of other routes stay, and a second adoption changes nothing.
TEST(RouteDigestAdoption, EveryKeyOfThePeerMovesOnce) {
  EvidenceContext context = learnContext(CpuCapacityClass::upTo4);
  context.twinRouteDigests = {kLearnIpRoute};
  // Differs from the context in its route alone, and that route is the one listed as a peer above.
  // The other context has a route that is not listed.
  const EvidenceContext peer = context.withRouteDigest(kLearnIpRoute);
  const EvidenceContext other = context.withRouteDigest(kLearnRelayRoute);
  const std::string peerLane = autoLaneContextKey(peer, AutoLane::restrictedIcmp);
  PendingExperiment pending;
  // The same text is used below as the key under which the experiment is stored, so the entry can
  // be found again after the adoption.
  pending.sessionId = "epoch-1:1";
  pending.planId = "plan-1";
  pending.contextKey = peer.key();
  // Each rate hint has its own numbers, 5 for the peer, 6 for its lane and 7 for the other route.
  // After the move they show that each value followed its own key.
  AutoLearning l = AutoLearning::forAccount(AutoLearning{}, kLearnScope)
                       .withRateHint(peer.key(), AutoRates{5, 5, false}, 2)
                       .withRateHint(peerLane, AutoRates{6, 6, false}, 2)
                       .withRateHint(other.key(), AutoRates{7, 7, false}, 2)
                       .withPlanContext("plan-1", peer)
                       .withPlanContext("plan-2", other);
  // The store takes its limit with each insertion and returns a new store, so the result has to be
  // assigned back.
  l.pending = l.pending.with("epoch-1:1", pending, AutoLearning::kMaxPending);

  const AutoLearning adopted = adoptTwinRoutes(l, context);
  // The old keys must be gone, not just copied, or the same evidence would count under two routes.
  EXPECT_FALSE(adopted.incumbents.contains(peer.key()));
  EXPECT_FALSE(adopted.incumbents.contains(peerLane));
  ASSERT_TRUE(adopted.incumbents.find(context.key()));
  EXPECT_EQ(adopted.incumbents.find(context.key())->rateHint, (AutoRates{5, 5, false}));
  const auto* lane = adopted.incumbents.find(autoLaneContextKey(context, AutoLane::restrictedIcmp));
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->rateHint, (AutoRates{6, 6, false}));
  EXPECT_TRUE(adopted.incumbents.contains(other.key()));
  // plan-1 belonged to the peer and now has the name's route. plan-2 keeps its own, since its
  // route is no peer of this context.
  EXPECT_EQ(adopted.planContexts.find("plan-1")->routeDigest, kLearnNameRoute);
  EXPECT_EQ(adopted.planContexts.find("plan-2")->routeDigest, kLearnRelayRoute);
  EXPECT_EQ(adopted.pending.find("epoch-1:1")->contextKey, context.key());
  // Running it on its own result changes nothing, so it may be repeated whenever a context is at
  // hand.
  EXPECT_EQ(adoptTwinRoutes(adopted, context), adopted);
  // A context without peers adopts nothing.
  EXPECT_EQ(adoptTwinRoutes(l, learnContext(CpuCapacityClass::upTo4)), l);
}

}  // namespace
}  // namespace qb::app::testing

namespace qb::app::testing {
namespace {

// A user test names the TCP stages' pair only when it tests that lane.
TEST(ChooseTcpProfile, OnlyAUserTestOfTheTcpLaneSetsThePair) {
  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
  AutoChoiceInputs in;
  // The inputs hold only a pointer to the capabilities, so these have to live as long as the
  // inputs are used.
  in.caps = &caps;
  in.context = learnContext();
  in.learning = AutoLearning::forAccount(AutoLearning{}, kLearnScope);
  // The choice without a user test is the measure for the lanes that must not change it.
  const TcpProfileChoice plain = chooseTcpProfile(in, nullptr);
  ASSERT_TRUE(plain.decision);
  struct Case {
    AutoLane lane;
    bool setsPair;
  };
  // The same request is tried on three lanes. Its pair of 2 connections and its UDP wish may reach
  // the TCP profile on the first one only.
  for (const Case k : {Case{AutoLane::tcpPrimary, true}, Case{AutoLane::restrictedRudp, false},
                       Case{AutoLane::restrictedDns, false}}) {
    AutoExperimentRequest request;
    request.lane = k.lane;
    request.pair = AutoCountCandidate{2, false};
    request.udpAccel = true;
    // The inputs are reused, so each round replaces the user test of the round before.
    in.userTest = request;
    const TcpProfileChoice choice = chooseTcpProfile(in, nullptr);
    SCOPED_TRACE(std::string(wireName(k.lane)));
    if (k.setsPair) {
      EXPECT_EQ(choice.profile.count, 2);
      EXPECT_FALSE(choice.profile.half);
      EXPECT_TRUE(choice.profile.udpAccel);
    } else {
      // The whole profile is compared, not just the count, so a test of another lane cannot leave
      // its UDP wish behind either.
      EXPECT_EQ(choice.profile, plain.profile);
    }
  }
}

}  // namespace
}  // namespace qb::app::testing
