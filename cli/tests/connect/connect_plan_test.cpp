/*
 * Drives whole `connect` runs through ConnectCli and checks what the command makes of its options,
 * the helper's capabilities, the proxy check, the account answer and the port race. A run uses up
 * its scripts and adds to its recordings, so a scenario builds its own ConnectCli and fills in the
 * scripts before run(). The evidence is then read from the exit code, the "connect" parameters the
 * fake helper recorded, and the console text. The last test skips the run and feeds statuses
 * straight to engineFailure, which picks the exit code, reason and message.
 */
#include <gtest/gtest.h>

#include "cli/connect/connect_run.hpp"
#include "cli/tests/connect/connect_fakes.hpp"

namespace qb::cli {
namespace {

using testing::ConnectCli;
using testing::kUpBuc1;
using testing::progressThen;
using testing::statusOf;
using Answer = qb::testing::ScriptedConnect::Answer;
using namespace std::chrono_literals;
namespace bj = boost::json;

TEST(CliConnectPlan, TransportOptionsChooseTheRoad) {
  ConnectCli tcpAlone;
  tcpAlone.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(tcpAlone.run({"connect", "--transports", "tcp", "--no-mtu-test"}), 0)
      << tcpAlone.console->errText;
  EXPECT_EQ(tcpAlone.connects[0].at("transports"), bj::array{"tcp"});
  // Plain TCP-only mode leaves the key out altogether, so the check is for absence and not for a
  // false value.
  EXPECT_FALSE(tcpAlone.connects[0].contains("restricted"));
  EXPECT_EQ(tcpAlone.api->logins, 1) << "plain TCP-only mode checks the account first";

  ConnectCli mixed;
  mixed.afterConnect = {progressThen(kUpBuc1)};
  // Upper case and blanks around the comma are tolerated: "TCP , udp" reaches the helper as "tcp"
  // and "rudp.udp", in the order typed. Adding the second transport is what turns the request into
  // a restricted one.
  EXPECT_EQ(mixed.run({"connect", "--transports", "TCP , udp", "--no-mtu-test"}), 0)
      << mixed.console->errText;
  EXPECT_EQ(mixed.connects[0].at("transports"), (bj::array{"tcp", "rudp.udp"}));
  EXPECT_EQ(mixed.connects[0].at("restricted"), true);
  // UDP as a restricted transport and UDP acceleration are separate settings: the first is in the
  // list above while the second is off.
  EXPECT_EQ(mixed.connects[0].at("tuning").at("udpAcceleration"), false);
  EXPECT_NE(
      mixed.console->errText.find("Plan: buc-1 198.51.100.11 port 443, restricted, 8×, half, 1 s, MTU 1400"),
      std::string::npos)
      << mixed.console->errText;
  EXPECT_NE(mixed.console->errText.find("Trying Romania 1 on port 443…\n"), std::string::npos);
}

TEST(CliConnectPlan, WhatTheHelperCanDoShapesTheRequest) {
  ConnectCli silent;  // no capabilities answer at all
  // The helper does reply here, with an unknown_method error. The run must take that as "no
  // optional features" and go on, leaving out the keys an older helper would not understand.
  silent.capsFail = true;
  silent.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(silent.run({"connect", "--no-mtu-test"}), 0);
  // at() throws when no connect was recorded, so a run that failed above ends the test here and
  // does not read past the vector.
  const auto& bare = silent.connects.at(0);
  EXPECT_FALSE(bare.contains("tuning"));
  EXPECT_FALSE(bare.contains("sizeSeeds"));
  EXPECT_FALSE(bare.contains("sniFallback"));
  EXPECT_FALSE(bare.contains("endpoints"));
  EXPECT_EQ(bare.at("primaryHost"), "buc-1.quillbarrow.net") << "the server's own name without endpoints";
  EXPECT_EQ(bare.at("fallbackHost"), "buc-2.quillbarrow.net");
  EXPECT_NE(silent.console->errText.find("port 443, engine defaults (Automatic reference profile)\n"),
            std::string::npos);

  ConnectCli mute;  // a helper that never answers costs only the deadline
  mute.capsSilent = true;
  // No status follows the connect's answer, so nothing but the --timeout can end this run, with
  // exit code 9.
  mute.afterConnect = {{}};
  EXPECT_EQ(mute.run({"connect", "--timeout", "20"}), 9);
  ASSERT_EQ(mute.connects.size(), 1u);
  EXPECT_FALSE(mute.connects[0].contains("tuning"));
  // Time on the manual clock since the ConnectCli was built. The unanswered capabilities question
  // is paid for out of the same 20 s and not added to them.
  EXPECT_EQ(mute.elapsed(), 20s);

  ConnectCli rich;
  // Against the default list this one adds "negotiatedSizes" and "tls.noSni", which bring in
  // sizeSeeds and sniFallback. "endpoints" switches the hosts from server names to dial addresses,
  // as the fallback check below shows.
  rich.caps = bj::array{"maxConnections", "endpoints", "negotiatedSizes", "tls.noSni"};
  rich.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(rich.run({"connect", "--no-mtu-test"}), 0);
  const auto& full = rich.connects.at(0);
  EXPECT_EQ(full.at("sniFallback"), "retry");
  EXPECT_TRUE(full.contains("sizeSeeds"));
  EXPECT_EQ(full.at("fallbackHost"), "198.51.100.12") << "another server's candidate is the fallback";
  EXPECT_EQ(full.at("endpoints").as_array().front().at("dial"), "198.51.100.11");
}

TEST(CliConnectPlan, AFailedProxyIsBypassedAndAWorkingOneDropsUdp) {
  ConnectCli bypassed;
  bypassed.deps.checkProxy = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> {
    co_return ProxyCheck::unreachable;
  };
  // The proxy's own host refuses too, so a dial that still went through it could not succeed by
  // accident.
  bypassed.net.script("proxy.lan", Answer::refuse);
  bypassed.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(bypassed.run({"connect", "--proxy", "proxy.lan:3128", "--no-mtu-test"}), 0)
      << bypassed.console->errText;
  const auto& direct = bypassed.connects.at(0);
  // The key is present with a null value; at() would throw if it had been left out.
  EXPECT_EQ(direct.at("proxyHost"), nullptr);
  EXPECT_EQ(direct.at("tuning").at("udpAcceleration"), true);
  EXPECT_NE(bypassed.console->errText.find("Warning: the proxy failed (unreachable); connected directly.\n"),
            std::string::npos)
      << bypassed.console->errText;
  // The race dials are checked as well as the helper's request: after the bypass, no recorded TCP
  // dial may carry the proxy.
  for (const auto& call : bypassed.net.calls()) EXPECT_FALSE(call.proxy) << call.dial;

  ConnectCli proxied;
  proxied.afterConnect = {progressThen(kUpBuc1)};
  EXPECT_EQ(proxied.run({"connect", "--proxy", "proxy.lan:3128", "--no-mtu-test"}), 0);
  const auto& via = proxied.connects.at(0);
  EXPECT_EQ(via.at("proxyHost"), "proxy.lan");
  // The same options as above give true on the direct route; a working proxy is what turns UDP
  // acceleration off.
  EXPECT_EQ(via.at("tuning").at("udpAcceleration"), false);
  EXPECT_NE(proxied.console->errText.find(", MTU 1400 (Automatic reference profile), via proxy\n"),
            std::string::npos);
  // Compares everything from "Kill" to the end of the output, so an extra line after the summary
  // fails too. If the word is absent, substr throws because find returned npos.
  EXPECT_EQ(proxied.console->outText.substr(proxied.console->outText.find("Kill")),
            "Kill switch off; DNS: Quillbarrow protected DNS; via proxy proxy.lan:3128.\n");
}

TEST(CliConnectPlan, NoServerAnswersOnAnyPort) {
  ConnectCli cli;
  // Replaces the "connect" answer that the ConnectCli constructor scripted for the built-in
  // servers.
  for (const auto& e : builtinEndpoints()) cli.net.script(e.dial, Answer::refuse);
  EXPECT_EQ(cli.run({"connect"}), 7);
  EXPECT_NE(
      cli.console->errText.find(
          "quillbarrow: no Quillbarrow server answered (check the internet connection, or try --proxy)\n"),
      std::string::npos);
  // With no winner of the race the helper gets no "connect" at all.
  EXPECT_TRUE(cli.connects.empty());
  // A set, so a port dialled twice on this address counts once and the check below is about
  // distinct ports.
  std::set<int> firstCandidatePorts;
  for (const auto& call : cli.net.calls())
    if (call.dial == "198.51.100.11") firstCandidatePorts.insert(call.port);
  EXPECT_EQ(firstCandidatePorts.size(), 25u) << "the other ports are raced on the first candidate";

  ConnectCli restricted;  // and the walk with a helper that has no restricted transports
  for (const auto& e : builtinEndpoints()) restricted.net.script(e.dial, Answer::refuse);
  // Leaving "restricted" out of the capabilities matters: with the default list the same refusals
  // make the run go on to the helper's other transports, as the next test shows.
  restricted.caps = bj::array{"maxConnections"};
  EXPECT_EQ(restricted.run({"connect", "--restricted"}), 7);
  EXPECT_NE(restricted.console->errText.find("in restricted mode, on any port (every endpoint was tried)"),
            std::string::npos);
}

TEST(CliConnectPlan, ARestrictedWalkWithoutTcpGoesToTheHelpersOtherTransportsAndSkipsNoPort) {
  ConnectCli cli;
  for (const auto& e : builtinEndpoints()) cli.net.script(e.dial, Answer::refuse);
  cli.afterConnect = {
      progressThen(R"({"state":"error","serverId":"buc-1","errorCode":"server_unreachable"})")};
  EXPECT_EQ(cli.run({"connect", "--restricted"}), 7);
  // ASSERT, because the next line indexes the vector. The error status must not start a second
  // attempt on another port, since no TCP dial gave a reason to prefer one.
  ASSERT_EQ(cli.connects.size(), 1u) << "no port skip without a TCP winner";
  EXPECT_EQ(cli.connects[0].at("primaryPort"), 443);
  EXPECT_NE(cli.console->errText.find("No TCP port answers; trying R-UDP, DNS and ICMP…\n"),
            std::string::npos);
}

TEST(CliConnectPlan, AnUnreachableAccountLeavesAuthFailedAnAuthenticationError) {
  ConnectCli cli;
  // An account service that cannot be reached does not stop the run; the tunnel is still tried,
  // and the server's auth_failed is then taken at its word.
  cli.api->answers = {AccountUnreachable{}};
  cli.afterConnect = {progressThen(R"({"state":"error","serverId":"buc-1","errorCode":"auth_failed"})")};
  EXPECT_EQ(cli.run({"connect"}), 3);
  EXPECT_NE(cli.console->errText.find("quillbarrow: the VPN server rejected the credentials\n"),
            std::string::npos);
  EXPECT_EQ(cli.connects.size(), 1u);

  ConnectCli busyAccount;  // right after a sign-in that shows a session: capacity, not credentials
  AccountInfo account;
  // One session in use is what changes the meaning of the same auth_failed status: exit code 1 for
  // capacity here, against 3 for authentication above.
  account.sessions = 1;
  busyAccount.api->answers = {LoginOk{account}};
  busyAccount.afterConnect = {
      progressThen(R"({"state":"error","serverId":"buc-1","errorCode":"auth_failed"})")};
  EXPECT_EQ(busyAccount.run({"connect"}), 1);
  EXPECT_NE(busyAccount.console->errText.find("allows no more simultaneous connections"), std::string::npos);
}

TEST(CliConnectFailure, EngineErrorsInTheirOrderWithTheSuffixRule) {
  struct Case {
    const char* status;
    // An input, not an expectation: the caller passes the class it settled on, and auth_failed
    // reads as "sessions_limit" with capacity but as "auth_failed" with auth.
    ErrorClass cls;
    int code;
    const char* reason;
    std::string message;
  };
  const std::string limit =
      "the subscription allows no more simultaneous connections; disconnect another device and try again";
  // The order shows in the first row: the "tls: install:" text wins over the server_busy code
  // beside it. The suffix rule shows in the messages: "x" becomes " (x)" after the limit text,
  // while an empty errorMessage, a stopped tunnel and the management port text add nothing.
  const std::vector<Case> cases = {
      {R"({"state":"error","errorCode":"server_busy","errorMessage":"tls: install: gone"})",
       ErrorClass::capacity, 1, "broken_install",
       "the app's security files are missing or damaged, so it cannot check the servers' certificates and "
       "will "
       "not connect. Reinstall Quillbarrow, then connect again"},
      {R"({"state":"error","errorMessage":"tls: no server name to verify for this server; update the app"})",
       ErrorClass::internal, 1, "client_cannot_verify_name",
       "the VPN component installed on this computer is outdated and cannot verify that it is talking to a "
       "Quillbarrow server, so it will not connect. Reinstall or update Quillbarrow"},
      {R"({"state":"error","errorMessage":"vpn_component_failed"})", ErrorClass::internal, 1,
       "vpn_component_failed",
       "the VPN component failed to start. If another copy of the app is installed, remove it and reopen "
       "Quillbarrow"},
      {R"({"state":"error","errorCode":"auth_failed","errorMessage":"x"})", ErrorClass::capacity, 1,
       "sessions_limit", limit + " (x)"},
      {R"({"state":"error","errorCode":"server_busy"})", ErrorClass::capacity, 1, "server_busy",
       "the server is full and stayed full after the retries; try again later"},
      {R"({"state":"error","errorCode":"auth_failed","errorMessage":"bad"})", ErrorClass::auth, 3,
       "auth_failed", "the VPN server rejected the credentials (bad)"},
      {R"({"state":"error","errorCode":"access_denied"})", ErrorClass::account, 4, "access_denied",
       "the VPN server refused access; this device may be held back for a few minutes after a disconnect, so "
       "try again shortly"},
      {R"({"state":"error","errorCode":"server_unreachable","errorMessage":"the VPN client cannot protect its management port; reinstall or update the app"})",
       ErrorClass::route, 7, "server_unreachable", "the server could not be reached"},
      {R"({"state":"error","errorCode":"proxy_failed","errorMessage":""})", ErrorClass::proxy, 6,
       "proxy_failed", "the proxy failed"},
      {R"({"state":"error","errorCode":"engine_missing"})", ErrorClass::internal, 8, "engine_missing",
       "the VPN engine is missing"},
      {R"({"state":"disconnected","errorMessage":"m"})", ErrorClass::internal, 1, "disconnected",
       "the tunnel was stopped before it connected"},
      {R"({"state":"error","errorCode":"tun_lost","errorMessage":"m"})", ErrorClass::internal, 1, "tun_lost",
       "the connection failed (m)"},
      {R"({"state":"error","errorMessage":"m"})", ErrorClass::internal, 1, "internal",
       "the VPN could not start; try again (m)"},
  };
  for (const auto& c : cases) {
    auto f = engineFailure(VpnStatus::fromMap(statusOf(c.status)), c.cls);
    // The status JSON is printed on failure, because the rows have no other name.
    EXPECT_EQ(f.exitCode(), c.code) << c.status;
    EXPECT_EQ(f.reason(), c.reason) << c.status;
    EXPECT_EQ(f.message(), c.message) << c.status;
  }
}

}  // namespace
}  // namespace qb::cli
