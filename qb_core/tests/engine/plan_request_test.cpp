/*
 * Checks the path from an app's capability answer and a server directory to the request that
 * starts a connection. planCapsOf and autoPlanGate read the answer, planDirectory supplies the
 * servers, autoPlanInput and buildAutoPlan turn them into a plan, and planConnectRequest draws the
 * primary, the fallback and the lane's own keys from the plan's first stage. Hand-made plans pass
 * through stage, planWith and requestFor, which fill in the fixed parts so that a test states just
 * the lane and the targets. The built-in servers and their revision come from the build settings,
 * so the fixture must put the test settings in force first.
 */
#include "qb_core/engine/plan_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/tests/auto/plan_fixtures.hpp"
#include "qb_core/tests/servers/test_settings.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using namespace qb::testing;
namespace bj = boost::json;

// The compact JSON of the two built-in servers under the test settings, and
// its digest as `printf '%s' "$json" | sha256sum` prints it.
constexpr const char* kBuiltinJson =
    R"([{"id":"buc-1","label":"Romania 1","ip":"192.0.2.1","tlsName":"one.vpn.test","ports":[443,80,8080,99)"
    R"(3,995,465,22,5223,5228,5229,5230,587,853,5349,992,8888,1194,53,563,110,3389,3000,1723,5555,25],"endp)"
    R"(oints":[{"dial":"192.0.2.1","tlsName":"one.vpn.test","kind":"directIp"},{"dial":"one.vpn.test","tlsN)"
    R"(ame":"one.vpn.test","kind":"directName"},{"dial":"one.alt.test","tlsName":"one.alt.test","kind":"dir)"
    R"(ectName"}]},{"id":"buc-2","label":"Romania 2","ip":"192.0.2.2","tlsName":"two.vpn.test","ports":[443)"
    R"(,80,8080,993,995,465,22,5223,5228,5229,5230,587,853,5349,992,8888,1194,53,563,110,3389,3000,1723,555)"
    R"(5,25],"endpoints":[{"dial":"192.0.2.2","tlsName":"two.vpn.test","kind":"directIp"},{"dial":"two.vpn.)"
    R"(test","tlsName":"two.vpn.test","kind":"directName"},{"dial":"two.alt.test","tlsName":"two.alt.test",)"
    R"("kind":"directName"},{"dial":"deux.vpn.test","tlsName":"deux.vpn.test","kind":"directName"},{"dial":)"
    R"("deux.alt.test","tlsName":"deux.alt.test","kind":"directName"}]}])";
// Must change together with kBuiltinJson, because it is the digest of exactly those bytes. The
// revision carries its first 12 hex digits, so here it reads builtin-1e7e56e06e20.
constexpr const char* kBuiltinSha256 = "1e7e56e06e20ffa8a566b227e74d5747131ed4aacf91cb679931f80368cfa22e";

class PlanRequestTest : public ::testing::Test {
 protected:
  // Being a member, the override is in place before a test body starts and goes away with the
  // fixture, which gtest builds anew for each test.
  BuildSettingsOverride _settings{serverTestSettings()};
};

// Builds a JSON list with the flags first, as plain strings, and one capability object last. The
// executor is overwritten after capsFor has made the entry, so a test can change who would run the
// plan and leave the lanes alone.
bj::value answerWith(std::initializer_list<std::string_view> flags, std::string_view executor = "host") {
  bj::array answer;
  for (auto f : flags) answer.emplace_back(f);
  bj::object entry = capsFor({AutoLane::tcpPrimary}).toCapabilityEntry();
  // operator[] inserts a null for a missing key and as_object then throws, so a renamed autoCapsV1
  // stops the test here instead of yielding an answer without caps.
  entry["autoCapsV1"].as_object()["planExecutor"] = executor;
  answer.emplace_back(std::move(entry));
  return answer;
}

// Caps come back only from a list that holds the autoPlanV1 flag and a capability entry whose
// executor is "host". Each refusal below breaks one of these conditions.
TEST_F(PlanRequestTest, PlanCapsAndTheGate) {
  EXPECT_EQ(planCapsOf(answerWith({"autoPlanV1"})), capsFor({AutoLane::tcpPrimary}));
  EXPECT_FALSE(planCapsOf(answerWith({})));                               // caps without the flag
  EXPECT_FALSE(planCapsOf(answerWith({"autoPlanV1"}, "frontend")));       // the app would walk it
  EXPECT_FALSE(planCapsOf(bj::value(bj::array{"autoPlanV1"})));           // the flag without caps
  EXPECT_FALSE(planCapsOf(bj::value(bj::object{{"autoPlanV1", true}})));  // not a list

  // With true as the second argument the gate also asks for the serverNameVerify flag; with false
  // autoPlanV1 is enough. serverNameVerify does not stand in for autoPlanV1, as the last case
  // shows.
  EXPECT_FALSE(autoPlanGate(answerWith({"autoPlanV1"}), true));
  EXPECT_TRUE(autoPlanGate(answerWith({"autoPlanV1"}), false));
  EXPECT_TRUE(autoPlanGate(answerWith({"autoPlanV1", "serverNameVerify"}), true));
  EXPECT_FALSE(autoPlanGate(answerWith({"serverNameVerify"}), true));
}

// The values are positional, so they must follow the field order of AutoStageV1. The targets are
// moved in, and their order matters: the first one becomes the primary.
AutoStageV1 stage(AutoLane lane, std::vector<AutoTargetV1> targets,
                  AutoStageProfile profile = kDefaultStageProfile) {
  return AutoStageV1{"s1", lane, 10'000, profile, std::move(targets)};
}

// Plan with a single stage; a test that needs more pushes them onto stages itself. It expires 1000
// ms after kNowMs, but requestFor hands over no clock, so the request tests do not depend on the
// time they run.
AutoPlanV1 planWith(AutoStageV1 first) {
  AutoPlanV1 plan;
  plan.policyRevision = 1;
  plan.planId = kPlanId;
  plan.issuedAtMs = kNowMs;
  plan.expiresAtMs = kNowMs + 1000;
  plan.directoryRev = "rev-1";
  plan.deadlineMs = 20'000;
  plan.stages.push_back(std::move(first));
  return plan;
}

// The directory knows only servers a and b, so a target with another id, such as "zz", takes the
// unknown-server path. Designated initializers must keep the declaration order of PlanRequestArgs,
// so a new argument has to go in its proper place.
ConnectRequest requestFor(AutoPlanV1 plan) {
  return planConnectRequest(PlanRequestArgs{.directory = directoryOf({simpleServer("a"), simpleServer("b")}),
                                            .killSwitch = true,
                                            .password = "pw",
                                            .plan = std::move(plan),
                                            .sniFallback = "retry",
                                            .username = "user"});
}

AutoTargetV1 target(std::string id, std::string dial, std::vector<int> ports) {
  // dial is copied, not moved, because the next value still reads it and braces evaluate from left
  // to right. The ".tls" ending differs from the directory's names, such as b.vpn.test, so the
  // expectations can tell which source a TLS name came from.
  return AutoTargetV1{std::move(id), dial, dial + ".tls", std::move(ports)};
}

// The primary is the first target with its first port. The fallback is the first later target that
// belongs to a different server, or the primary when there is none.
TEST_F(PlanRequestTest, TcpPrimaryFirstStage) {
  // All targets of one server: the fallback is the primary again, and every
  // target is an endpoint.
  ConnectRequest r = requestFor(
      planWith(stage(AutoLane::tcpPrimary, {target("a", "a1.test", {80}), target("a", "a2.test", {443})})));
  // Host, port and TLS name come from the target, while the label is looked up in the directory by
  // server id.
  EXPECT_EQ(r.primary, (VpnServer{"a", "a1.test", 80, "Label a", "a1.test.tls"}));
  EXPECT_EQ(r.fallback, r.primary);
  ASSERT_TRUE(r.endpoints);
  ASSERT_EQ(r.endpoints->size(), 2u);
  // An endpoint carries the first port of its own target, so a2.test keeps 443 although the
  // primary uses 80.
  EXPECT_EQ((*r.endpoints)[1], (Candidate{{"a", "a2.test", "a2.test.tls", EndpointKind::directName}, 443}));
  // The port list is the first target's and not a union: the 443 of a2.test does not appear.
  EXPECT_EQ(r.tcpPorts, std::vector<int>{80});
  EXPECT_FALSE(r.restricted);

  // Servers a, a, b: the fallback is b's target with its own first port.
  r = requestFor(
      planWith(stage(AutoLane::tcpPrimary, {target("a", "a1.test", {80}), target("a", "a2.test", {80}),
                                            target("b", "b1.test", {8443, 443})})));
  // The second target is passed over as a fallback because it is server a again, though its host
  // differs. 8443 is used ahead of 443 since it stands first in the list, not by size.
  EXPECT_EQ(r.primary.host, "a1.test");
  EXPECT_EQ(r.primary.port, 80);
  EXPECT_EQ(r.fallback, (VpnServer{"b", "b1.test", 8443, "Label b", "b1.test.tls"}));

  bj::object m = r.toMap();
  EXPECT_EQ(m.at("hub"), "Quillbarrow");
  EXPECT_EQ(m.at("killSwitch"), true);
  EXPECT_EQ(m.at("sniFallback"), "retry");
  EXPECT_EQ(m.at("tcpPorts"), (bj::array{80}));
  // The whole plan rides along in the map, so the receiver gets the later stages too and not just
  // the values drawn from the first.
  EXPECT_EQ(m.at("autoPlan"), r.autoPlan->toMap());
  EXPECT_EQ(m.at("tuning").at("maxConnections"), 8);
  // Unused keys must be absent, not null or false: restricted is false in the request and is left
  // out, while the restricted lanes write it as true.
  for (const char* key :
       {"transports", "tuningAuto", "passBudgetSec", "transport", "restricted", "rudpPorts"})
    EXPECT_FALSE(m.contains(key)) << key;
}

TEST_F(PlanRequestTest, OtherLanesAsFirstStage) {
  ConnectRequest r =
      requestFor(planWith(stage(AutoLane::tcpOtherPorts, {target("b", "b1.test", {992, 995})})));
  // The full list {992, 995} goes to tcpPorts, and its first entry, 992, serves both the primary
  // and the endpoint.
  EXPECT_EQ(r.tcpPorts, (std::vector<int>{992, 995}));
  EXPECT_EQ(r.primary.port, 992);
  ASSERT_TRUE(r.endpoints);
  EXPECT_EQ(r.endpoints->front().port, 992);

  r = requestFor(
      planWith(stage(AutoLane::restrictedDns, {target("a", "a1.test", {}), target("b", "b1.test", {})})));
  // A restricted stage sets the flag and gives no endpoints. Its targets have no ports here, so
  // primary and fallback both take 443.
  EXPECT_TRUE(r.restricted);
  EXPECT_EQ(r.primary.port, 443);
  EXPECT_EQ(r.fallback.port, 443);
  EXPECT_EQ(r.fallback.id, "b");
  bj::object m = r.toMap();
  for (const char* key : {"tcpPorts", "rudpPorts", "endpoints", "transport"})
    EXPECT_FALSE(m.contains(key)) << key;
  EXPECT_EQ(m.at("restricted"), true);

  r = requestFor(planWith(stage(AutoLane::restrictedRudp, {target("a", "a1.test", {5000, 5001})})));
  EXPECT_TRUE(r.restricted);
  // In this lane the target's ports go to rudpPorts instead of tcpPorts, again with the first one,
  // 5000, as the primary's port.
  EXPECT_EQ(r.rudpPorts, (std::vector<int>{5000, 5001}));
  EXPECT_EQ(r.primary.port, 5000);
  EXPECT_FALSE(r.endpoints);
  EXPECT_EQ(r.toMap().at("rudpPorts"), (bj::array{5000, 5001}));

  // A CDN target has no dial: the directory's TLS name is the host.
  r = requestFor(
      planWith(stage(AutoLane::cdnWss, {AutoTargetV1{"b", {}, {}, {}}, AutoTargetV1{"zz", {}, {}, {}}})));
  // The CDN lane is marked by the transport key and does not count as restricted.
  EXPECT_EQ(r.transport, "cdnws");
  EXPECT_FALSE(r.restricted);
  EXPECT_EQ(r.primary, (VpnServer{"b", "b.vpn.test", 443, "Label b", "b.vpn.test"}));
  // A server the directory does not know falls back to its id.
  EXPECT_EQ(r.fallback, (VpnServer{"zz", "zz", 443, "zz", std::nullopt}));
  EXPECT_EQ(r.fallback.label, "zz");
  EXPECT_EQ(r.toMap().at("transport"), "cdnws");
}

TEST_F(PlanRequestTest, EndpointKindFollowsTheDottedShape) {
  struct Case {
    const char* dial;
    EndpointKind kind;
  };
  const Case cases[] = {{"10.0.0.1", EndpointKind::directIp},    {"999.1.1.1", EndpointKind::directIp},
                        {"1.2.3", EndpointKind::directName},     {"a.b.c.d", EndpointKind::directName},
                        {"1.2.3.4.5", EndpointKind::directName}, {"1234.1.1.1", EndpointKind::directName},
                        {"1.2.3.4.", EndpointKind::directName},  {"vpn.test", EndpointKind::directName}};
  for (const auto& c : cases) {
    ConnectRequest r =
        requestFor(planWith(stage(AutoLane::tcpPrimary, {AutoTargetV1{"a", c.dial, std::nullopt, {}}})));
    ASSERT_TRUE(r.endpoints) << c.dial;
    const Candidate& e = r.endpoints->front();
    EXPECT_EQ(e.endpoint.kind, c.kind) << c.dial;
    EXPECT_EQ(e.endpoint.tlsName, c.dial);  // no TLS name: the dial
    // The target has an empty port list, so the endpoint takes 443.
    EXPECT_EQ(e.port, 443);
    EXPECT_EQ(e.score, 0);
  }
}

// The two structs order their fields differently: the 3 that ends the stage profile is fourth in
// the tuning, and the 0 after it has no source in the stage. The numbers 4, 1380 and 3 differ, so
// a swap between them fails.
TEST_F(PlanRequestTest, TuningOfStage) {
  TuningProfile t = tuningOfStage(AutoStageProfile{4, true, true, true, 1380, true, 3});
  EXPECT_EQ(t, (TuningProfile{4, true, true, 3, 0, true, 1380, true}));
}

TEST_F(PlanRequestTest, BuiltinDirectoryRevision) {
  ServerDirectory d = planDirectory(std::nullopt);
  ASSERT_EQ(d.servers().size(), 2u);
  const DirectoryServer& one = d.servers()[0];
  EXPECT_EQ(one.id, "buc-1");
  EXPECT_EQ(one.label, "Romania 1");
  EXPECT_EQ(one.ip, "192.0.2.1");
  EXPECT_EQ(one.tlsName, "one.vpn.test");
  EXPECT_EQ(one.ports.size(), 25u);
  EXPECT_EQ(one.endpoints, endpointsOf("buc-1"));
  // One address and four names. The first server has one address and two names, which makes the
  // total of eight that the last test counts.
  EXPECT_EQ(d.servers()[1].endpoints.size(), 5u);
  // Built-in servers are not fetched, so the time stays at its default value.
  EXPECT_EQ(d.fetchedAt(), ServerDirectory::Time{});
  EXPECT_FALSE(d.cdnEdgeRanges());

  // The text the digest covers, and the digest as sha256sum gives it.
  bj::array list;
  // The digest covers text, so key order and spacing count as much as the values. Comparing the
  // text first shows what changed when the revision moves.
  for (const auto& s : d.servers()) list.emplace_back(s.toJson());
  EXPECT_EQ(json::write(list), kBuiltinJson);
  EXPECT_EQ(d.rev(), "builtin-" + std::string(kBuiltinSha256).substr(0, 12));
  // A second call gives the same revision, so it depends on the values and on nothing that varies
  // per call.
  EXPECT_EQ(planDirectory(std::nullopt).rev(), d.rev());
}

TEST_F(PlanRequestTest, BuiltinRevisionFollowsEveryBuiltinValue) {
  // Taken while just the fixture's settings are in force, before the loop puts others on top.
  const std::string base = planDirectory(std::nullopt).rev();
  std::vector<std::function<void(BuildSettings&)>> changes = {
      [](auto& s) { s.server1Host = "uno.vpn.test"; },
      [](auto& s) { s.server1Ip = "192.0.2.9"; },
      [](auto& s) { s.server1AltHost = "uno.alt.test"; },
      [](auto& s) { s.server2Host = "dos.vpn.test"; },
      [](auto& s) { s.server2Ip = "192.0.2.8"; },
      [](auto& s) { s.server2AltHost = "dos.alt.test"; },
      [](auto& s) { s.server2ExtraHost = "tres.vpn.test"; },
      [](auto& s) { s.server2ExtraAltHost = "tres.alt.test"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Every round starts from fresh settings, so exactly one field differs from the base and the
    // index i names it on failure.
    BuildSettings s = serverTestSettings();
    changes[i](s);
    // Lives for one round only. The check against base after the loop relies on the fixture's
    // settings being back in force by then.
    BuildSettingsOverride changed(s);
    EXPECT_NE(planDirectory(std::nullopt).rev(), base) << i;
  }
  std::vector<DirectoryServer> servers = builtinDirectoryServers();
  EXPECT_EQ(builtinDirectoryRev(servers), base);
  // The last port goes from 25 to 26, which shows that the revision covers the port list and not
  // only hosts and addresses.
  servers[1].ports.back() = 26;
  EXPECT_NE(builtinDirectoryRev(servers), base);
}

TEST_F(PlanRequestTest, SeededDirectoryAddsTheBuiltinAddress) {
  // Has names but no address, so the entry that seeding adds stands out.
  ServerSpec named{"buc-1", {nameEndpoint("buc-1", "one.vpn.test"), nameEndpoint("buc-1", "one.alt.test")}};
  ServerDirectory plain = directoryOf({named, simpleServer("x")}, "rev-7");
  EXPECT_EQ(planDirectory(plain), plain);
  ServerDirectory seeded = planDirectory(plain, true);
  // Seeding adds an endpoint but keeps the revision of the given directory, so equal revisions do
  // not imply equal endpoints.
  EXPECT_EQ(seeded.rev(), "rev-7");
  ASSERT_EQ(seeded.servers().size(), 2u);
  // The built-in address goes in front of the names, which keep their order, so it is tried as the
  // first candidate.
  std::vector<ServerEndpoint> want = {ipEndpoint("buc-1", "192.0.2.1", "one.vpn.test"), named.endpoints[0],
                                      named.endpoints[1]};
  EXPECT_EQ(seeded.servers()[0].endpoints, want);
  EXPECT_EQ(seeded.servers()[0].ports, plain.servers()[0].ports);
  // Server x is not built in, so seeding leaves it as it was.
  EXPECT_EQ(seeded.servers()[1], plain.servers()[1]);
}

TEST_F(PlanRequestTest, PlanInputTakesItsArguments) {
  const auto input = [](std::optional<int> mtu, bool proxied, bool fallbackDirect) {
    return autoPlanInput(AutoPlanInputArgs{.caps = allLanes(),
                                           .directory = directoryOf({simpleServer("a")}),
                                           .fallbackDirect = fallbackDirect,
                                           .mtu = mtu,
                                           .nowMs = kNowMs,
                                           .onlyServerId = "a",
                                           .planId = kPlanId,
                                           .ports = {443},
                                           .proxied = proxied});
  };
  // A missing MTU becomes 1400 and a given one is held between 576 and 1500, so 9000 gives 1500
  // and 300 gives 576.
  EXPECT_EQ(input(std::nullopt, false, false).mtu, 1400);
  EXPECT_EQ(input(9000, false, false).mtu, 1500);
  EXPECT_EQ(input(300, false, false).mtu, 576);
  // Without a proxy the rule is none even though fallbackDirect is true; that argument matters
  // only when proxied is set.
  EXPECT_EQ(input(1380, false, true).proxy, AutoProxyRule::none);
  EXPECT_EQ(input(1380, true, true).proxy, AutoProxyRule::allowDirect);
  EXPECT_EQ(input(1380, true, false).proxy, AutoProxyRule::strict);
  AutoPolicyInput in = input(1380, false, false);
  EXPECT_EQ(in.policyRevision, 1);
  EXPECT_EQ(in.onlyServerId, "a");
  EXPECT_EQ(in.planId, kPlanId);
  EXPECT_EQ(in.ports, std::vector<int>{443});
  planOf(buildAutoPlan(in));
}

TEST_F(PlanRequestTest, DemoteAndServerIds) {
  auto c = [](const char* id, const char* dial) { return Candidate{nameEndpoint(id, dial)}; };
  std::vector<Candidate> ranked = {c("a", "a1"), c("b", "b1"), c("a", "a2"), c("c", "c1")};
  // Both entries of server a move to the end and keep their order, a1 before a2, as do the entries
  // that stay in front. With no server to demote the list is unchanged.
  EXPECT_EQ(demoteServer(ranked, "a"),
            (std::vector<Candidate>{c("b", "b1"), c("c", "c1"), c("a", "a1"), c("a", "a2")}));
  EXPECT_EQ(demoteServer(ranked, std::nullopt), ranked);

  ServerDirectory d = directoryOf({simpleServer("x"), simpleServer("y")});
  // A chosen server limits the list to itself; without one, all servers come back in directory
  // order.
  EXPECT_EQ(planServerIdsFor(d, "y"), std::vector<std::string>{"y"});
  EXPECT_EQ(planServerIdsFor(d, std::nullopt), (std::vector<std::string>{"x", "y"}));
}

TEST_F(PlanRequestTest, SessionMtuCeilingAndDialedServers) {
  AutoStageProfile accel = kDefaultStageProfile;
  accel.udpAccel = true;
  AutoPlanV1 plan = planWith(stage(AutoLane::tcpPrimary, {target("a", "a1.test", {443})}, accel));
  // Names server a a second time, so the id list below has a duplicate to drop.
  plan.stages.push_back(AutoStageV1{"s4",
                                    AutoLane::restrictedDns,
                                    1000,
                                    kDefaultStageProfile,
                                    {target("c", "c1.test", {}), target("a", "a1.test", {})}});
  // The lane picks the stage, and the one with udpAccel caps the MTU at 1399: 1380 passes and 1500
  // comes down. A stage without it, a lane the plan lacks and no lane at all leave 1500 alone.
  EXPECT_EQ(planSessionMtuCeiling(plan, AutoLane::tcpPrimary, 1380), 1380);
  EXPECT_EQ(planSessionMtuCeiling(plan, AutoLane::tcpPrimary, 1500), 1399);
  EXPECT_EQ(planSessionMtuCeiling(plan, AutoLane::restrictedDns, 1500), 1500);
  EXPECT_EQ(planSessionMtuCeiling(plan, AutoLane::cdnWss, 1500), 1500);
  EXPECT_EQ(planSessionMtuCeiling(plan, std::nullopt, 1500), 1500);

  ConnectRequest r = requestFor(plan);
  // Puts in an id that no stage names. The result lists plan servers in stage order without
  // repeats, then the request's fallback: a, c, d.
  r.fallback.id = "d";
  EXPECT_EQ(planDialedServerIds(plan, r), (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(PlanRequestTest, BuiltPlanFromTheBuiltinDirectoryTravelsWhole) {
  AutoPolicyInput in = autoPlanInput(AutoPlanInputArgs{.caps = allLanes(),
                                                       .directory = planDirectory(std::nullopt, true),
                                                       .nowMs = kNowMs,
                                                       .planId = kPlanId,
                                                       .ports = {443, 80}});
  AutoPlanV1 plan = planOf(buildAutoPlan(in));
  // Seeding was asked for, yet the plan carries the plain built-in revision.
  EXPECT_EQ(plan.directoryRev, planDirectory(std::nullopt).rev());
  ConnectRequest r = planConnectRequest(PlanRequestArgs{.directory = in.directory, .plan = plan});
  // The address comes before the names in the directory, and 443 before 80 in the ports, so both
  // lead here.
  EXPECT_EQ(r.primary, (VpnServer{"buc-1", "192.0.2.1", 443, "Romania 1", "one.vpn.test"}));
  EXPECT_EQ(r.fallback.id, "buc-2");
  EXPECT_EQ(r.fallback.host, "192.0.2.2");
  bj::object m = r.toMap();
  EXPECT_EQ(AutoPlanV1::fromMap(m.at("autoPlan")), plan);
  EXPECT_EQ(m.at("endpoints").as_array().size(), 8u);  // every address of both servers
}

}  // namespace
}  // namespace qb
