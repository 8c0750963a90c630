/*
 * Checks the lines SessionEndLog writes when a VPN session ends and while reconnecting goes on.
 * Status changes enter through onStatus, while losses, delays and run ends are noted just before
 * the status they explain. The log joins these with a hint about the tunnel's end and the dialled
 * host, both fetched through callbacks. Connected opens a session, a loss closes it and opens a
 * reconnect series, and success, an error or a stop ends that series. SelRig holds the clock, the
 * capture and the callback values, so a test can play a sequence and compare lines.
 */
#include "helper/support/session_end_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using S = VpnState;

// A session-end log on the manual clock with a hint and a dialled host the
// test sets.
struct SelRig {
  rt::ManualClock::Scope clock;
  LogCapture capture;
  std::optional<TunnelEndHint> hint;
  std::optional<std::string> host = "198.51.100.7";
  // The callbacks read the rig's members at the time of the call, so a test can change hint and
  // host later. They hold this, so a rig must stay where it was built.
  SessionEndLog log{capture.log(), [this] { return hint; }, [this] { return host; }};
  std::int64_t seq = 0;

  // The transport is passed on with connected alone; for another state the argument is dropped.
  void status(S state, std::optional<std::string> server = "buc-1",
              std::optional<std::string> transport = "tcp") {
    VpnStatus s;
    s.state = state;
    s.serverId = std::move(server);
    log.onStatus(s, state == S::connected ? transport : std::nullopt);
  }
  void error(std::string code, std::string message = "failed") {
    VpnStatus s;
    s.state = S::error;
    s.errorCode = std::move(code);
    s.errorMessage = std::move(message);
    log.onStatus(s, std::nullopt);
  }
  // Each hint gets a higher number than the one before, which is how the log tells a hint that
  // came during the session from one that was there at its start.
  void newHint(std::optional<int> code, bool alive = true, bool hung = false) {
    hint = TunnelEndHint{++seq, code, alive, hung};
  }
  std::vector<std::string> lines() const { return capture.texts(LogLevel::info); }
  // Cuts the first five characters off the tag, because the expected lines write peer= themselves.
  std::string peer() const {
    std::string tag = qbAddrTag(host ? std::optional<std::string_view>(*host) : std::nullopt);
    return tag.substr(5);
  }
};

TEST(SessionEndLog, TheEndLineCarriesEveryFieldAsAToken) {
  SelRig r;
  r.status(S::connected, "buc 1", "rudp.dns");
  r.hint.reset();
  // A repeated connected neither restarts the time nor replaces the server: the line below still
  // says buc_1.
  r.status(S::connected, "ignored");  // still the same session
  r.log.noteRunEnd(true, false);
  r.status(S::disconnecting);
  EXPECT_TRUE(r.lines().empty());
  // Time spent disconnecting counts, as the line is written at disconnected. The 61.9 s are cut to
  // 61, not rounded up.
  rt::ManualClock::advance(61s + 900ms);
  r.status(S::disconnected);
  ASSERT_EQ(r.lines().size(), 1u);
  EXPECT_EQ(r.lines()[0], "session end cause=user after=61s lane=- transport=dns server=buc_1 peer=" +
                              r.peer() + " detail=stop");
}

TEST(SessionEndLog, TransportFillsInLaterAndMissingValuesAreDashes) {
  SelRig r;
  r.host.reset();
  r.status(S::connected, std::nullopt, std::nullopt);
  // A transport missing at the start is filled in by a later connected; once known, the next one
  // does not replace it.
  r.status(S::connected, std::nullopt, "cdnws");
  r.status(S::connected, std::nullopt, "tcp");  // known now: kept
  // No run end was noted, so the line says unknown and stopped where a user's stop would say user
  // and stop.
  r.status(S::disconnected);
  ASSERT_EQ(r.lines().size(), 1u);
  // No dialled host: the hash of the empty text.
  EXPECT_EQ(r.lines()[0], "session end cause=unknown after=0s lane=- transport=cdnws server=- peer=" +
                              qbAddrTag(std::string_view("")).substr(5) + " detail=stopped");
}

TEST(SessionEndLog, ErrorsDuringASession) {
  struct Case {
    const char* name;
    std::string code;
    std::string message;
    std::optional<int> hintCode;  // a hint since up with this code, when set
    std::string want;             // "cause detail"
  };
  // The error code decides first. A plain "internal" falls back on the message and then on the
  // hint: 85 gives tls_failed with detail code_85, while 6 names no cause and shows in the detail
  // alone. Where the error code settles the cause, the hint is left out of the detail too, as with
  // auth_failed and 85.
  const Case cases[] = {
      {"auth never looks at the hint", "auth_failed", "x", 85, "auth_failed error"},
      {"tls by message", "internal", "tls: handshake", std::nullopt, "tls_failed error"},
      {"tls by the hint", "internal", "boom", 85, "tls_failed code_85"},
      {"unknown code, no hint", "server_busy", "busy", std::nullopt, "unknown error"},
      {"unknown with the user's own cancel", "internal", "boom", 6, "unknown code_6"},
      {"server closed", "remote_disconnect", "Disconnected remotely", 150, "server_closed error"},
      {"device limit", "sessions_limit", "x", std::nullopt, "device_limit error"},
      {"engine missing", "engine_missing", "x", std::nullopt, "engine_crash error"},
      {"proxy", "proxy_failed", "x", std::nullopt, "proxy_failed error"},
      {"access denied", "access_denied", "x", std::nullopt, "access_denied error"},
  };
  for (const auto& c : cases) {
    SelRig r;
    r.status(S::connected);
    // Set after connected, so its number is newer than the session and it may be used.
    if (c.hintCode) r.newHint(c.hintCode);
    r.error(c.code, c.message);
    ASSERT_EQ(r.lines().size(), 1u) << c.name;
    const std::string line = r.lines()[0];
    const auto sp = c.want.find(' ');
    // The wanted text splits at its space into cause and detail, the first and last fields; those
    // between are covered by the tests above.
    EXPECT_TRUE(line.starts_with("session end cause=" + c.want.substr(0, sp) + " "))
        << c.name << ": " << line;
    EXPECT_TRUE(line.ends_with(" detail=" + c.want.substr(sp + 1))) << c.name << ": " << line;
  }
}

TEST(SessionEndLog, AHintPresentAtUpIsNeverUsedForThatSession) {
  SelRig r;
  // Arrives before connected, so the end below reads error and not code_9.
  r.newHint(9);
  r.status(S::connected);
  r.error("internal", "boom");
  ASSERT_EQ(r.lines().size(), 1u);
  EXPECT_TRUE(r.lines()[0].starts_with("session end cause=unknown ")) << r.lines()[0];
  EXPECT_TRUE(r.lines()[0].ends_with(" detail=error"));
}

TEST(SessionEndLog, LossCausesFromHintPendingLossOrNeither) {
  struct Case {
    const char* name;
    std::optional<std::string> lossText;
    std::optional<TunnelEndHint> hint;  // seq is filled in
    std::string want;
  };
  // The cases fix an order. A client that exited or hung wins over the noted loss, and so does a
  // telling code such as 150. A hint without a code from a living client gives way to the loss
  // text, and serves as "offline" when there is none.
  const Case cases[] = {
      {"exited client beats a noted network change", "network changed: 192.0.2.1 -> 192.0.2.2",
       TunnelEndHint{0, std::nullopt, false, false}, "engine_crash vpnclient_exited"},
      {"hung client", std::nullopt, TunnelEndHint{0, std::nullopt, false, true},
       "engine_crash vpnclient_hung"},
      {"server closed by code", "session ended", TunnelEndHint{0, 150, true, false},
       "server_closed code_150"},
      {"tls by code 106", std::nullopt, TunnelEndHint{0, 106, true, false}, "tls_failed code_106"},
      {"network change with an offline hint", "Network changed: new route",
       TunnelEndHint{0, std::nullopt, true, false}, "network_changed route"},
      {"sleep", "resumed after 40s (sleep)", std::nullopt, "sleep wake"},
      {"client not answering", "vpnclient not answering", std::nullopt, "engine_crash vpnclient_hung"},
      {"client exited text", "vpnclient exited (code 1)", std::nullopt, "engine_crash vpnclient_exited"},
      {"session ended text", "session ended by the client", std::nullopt, "unknown session_ended"},
      {"silent tunnel", "tunnel silent: nothing came back through it for 3 s", std::nullopt,
       "keepalive_timeout tunnel_silent"},
      {"other text", "keepalive missing", std::nullopt, "unknown engine"},
      {"only a hint with an ordinary code", std::nullopt, TunnelEndHint{0, 6, true, false}, "unknown code_6"},
      {"only an offline hint", std::nullopt, TunnelEndHint{0, std::nullopt, true, false}, "unknown offline"},
      {"nothing at all", std::nullopt, std::nullopt, "unknown engine"},
  };
  for (const auto& c : cases) {
    // A loss can show itself as either state, and both must close the session with the same line.
    for (S lostBy : {S::reconnecting, S::connecting}) {
      SelRig r;
      r.status(S::connected);
      if (c.hint) {
        r.hint = c.hint;
        // The table's 0 becomes 1 here, after connected, so the hint counts as new in this
        // session.
        r.hint->seq = ++r.seq;
      }
      // Has to come before the status change, which is what writes the line and uses the note.
      if (c.lossText) r.log.noteLoss(*c.lossText);
      r.status(lostBy);
      // Does not ask for exactly one line, because reconnecting also adds an attempt line behind
      // it.
      ASSERT_FALSE(r.lines().empty()) << c.name;
      const std::string line = r.lines()[0];
      const auto sp = c.want.find(' ');
      EXPECT_TRUE(line.starts_with("session end cause=" + c.want.substr(0, sp) + " "))
          << c.name << ": " << line;
      EXPECT_TRUE(line.ends_with(" detail=" + c.want.substr(sp + 1))) << c.name << ": " << line;
      EXPECT_FALSE(r.log.sessionUp());
      EXPECT_TRUE(r.log.inSeries()) << c.name;
    }
  }
}

TEST(SessionEndLog, ReconnectSeriesAfterANetworkChangeEndedByTheUser) {
  SelRig r;
  r.status(S::connected);
  rt::ManualClock::advance(10s);
  r.log.noteLoss("network changed: new gateway");
  // An announced delay serves one attempt. The first prints these 1000 ms; the second has none and
  // prints the 1000 + 2500 = 3500 ms that passed since the first.
  r.log.noteNextDelay(1000ms);
  r.status(S::reconnecting);
  rt::ManualClock::advance(1s);
  // No delay announced: the time since the last try.
  rt::ManualClock::advance(2500ms);
  r.status(S::reconnecting);
  r.log.noteRunEnd(true, false);
  r.status(S::disconnecting);
  r.status(S::disconnected);
  // The session's line was written at the loss and keeps that cause, so the user's later stop
  // closes just the series.
  const std::vector<std::string> want = {
      "session end cause=network_changed after=10s lane=- transport=tcp server=buc-1 peer=" + r.peer() +
          " detail=route",
      "reconnect attempt=1 delay=1000 reason=network_changed",
      "reconnect attempt=2 delay=3500 reason=network_changed",
      "reconnect ended cause=user attempts=2",
  };
  EXPECT_EQ(r.lines(), want);
}

TEST(SessionEndLog, SeriesEnds) {
  {
    // Ended with its own cause and no attempt: no line.
    SelRig r;
    r.status(S::connected);
    r.log.noteLoss("network changed");
    // Connecting opens a series without counting an attempt; reconnecting counts one.
    r.status(S::connecting);
    // This code reads as unknown in the table above, and with no attempt made the session's line
    // remains the sole one.
    r.error("server_busy");
    EXPECT_EQ(r.lines().size(), 1u);
    EXPECT_FALSE(r.log.inSeries());
  }
  {
    // A different cause ends it with a line, even without an attempt.
    SelRig r;
    r.status(S::connected);
    r.log.noteLoss("network changed");
    r.status(S::connecting);
    r.error("auth_failed");
    ASSERT_EQ(r.lines().size(), 2u);
    EXPECT_EQ(r.lines()[1], "reconnect ended cause=auth_failed attempts=0");
  }
  {
    // Back up: the series is gone without a line; the stale pending loss too.
    SelRig r;
    r.status(S::connected);
    r.status(S::reconnecting);
    r.log.noteLoss("network changed");
    r.status(S::connected);
    r.status(S::reconnecting);
    // Two session ends with one attempt each. Had the loss noted before the second connected
    // survived, the last end would say route and not engine.
    ASSERT_EQ(r.lines().size(), 4u);
    EXPECT_EQ(r.lines()[1], "reconnect attempt=1 delay=0 reason=unknown");
    EXPECT_TRUE(r.lines()[2].ends_with(" detail=engine")) << r.lines()[2];
  }
  {
    // The service stops in a series.
    SelRig r;
    r.status(S::connected);
    r.status(S::reconnecting);
    r.log.helperStopping();
    // The session end, one attempt and the end of the series, written without waiting for a
    // disconnected status.
    ASSERT_EQ(r.lines().size(), 3u);
    EXPECT_EQ(r.lines()[2], "reconnect ended cause=unknown attempts=1");
  }
}

TEST(SessionEndLog, RunEndsAndServiceStop) {
  {
    SelRig r;
    r.status(S::connected);
    // The first flag says the run was stopped on request, the second that the service itself is
    // stopping. With both set, the end is not put down to the user.
    r.log.noteRunEnd(true, true);
    r.status(S::disconnected);
    EXPECT_TRUE(r.lines()[0].ends_with(" detail=helper_stop")) << r.lines()[0];
    EXPECT_TRUE(r.lines()[0].starts_with("session end cause=unknown "));
  }
  {
    // A run that was not stopped clears an earlier note.
    SelRig r;
    r.status(S::connected);
    r.log.noteRunEnd(true, false);
    r.log.noteRunEnd(false, false);
    r.status(S::disconnected);
    EXPECT_TRUE(r.lines()[0].ends_with(" detail=stopped")) << r.lines()[0];
  }
  {
    SelRig r;
    r.status(S::connected);
    rt::ManualClock::advance(5s);
    r.log.helperStopping();
    // The first call closed the session, so a second one adds no line.
    r.log.helperStopping();
    ASSERT_EQ(r.lines().size(), 1u);
    EXPECT_TRUE(r.lines()[0].starts_with("session end cause=unknown after=5s ")) << r.lines()[0];
    EXPECT_TRUE(r.lines()[0].ends_with(" detail=helper_stop"));
  }
}

// After the user's own disconnect the client logs "canceled by user" (code
// 6); that offline answer leaves a hint newer than the session's start. The
// session still ends as the user's stop, and the next session never reads
// that hint.
TEST(SessionEndLog, TheClientsCancelAfterAUserStopIsNoFailure) {
  SelRig r;
  r.status(S::connected);
  r.status(S::disconnecting);
  r.newHint(6);
  r.log.noteRunEnd(true, false);
  r.status(S::disconnected);
  r.status(S::connected);
  // Reading the old hint would make the detail code_6, as in the error table above.
  r.error("internal", "boom");
  ASSERT_EQ(r.lines().size(), 2u);
  EXPECT_TRUE(r.lines()[0].starts_with("session end cause=user ")) << r.lines()[0];
  EXPECT_TRUE(r.lines()[0].ends_with(" detail=stop"));
  EXPECT_TRUE(r.lines()[1].ends_with(" detail=error")) << r.lines()[1];
}

TEST(SessionEndLog, LongAndOddValuesStayOneTokenEach) {
  SelRig r;
  // The name is cut at 64 characters, which drops the space and the two-byte letter at its end. In
  // the transport, the space and the exclamation mark each become an underscore.
  r.status(S::connected, std::string(200, 'x') + " \xc8\x9b", "weird transport!");
  r.log.noteRunEnd(true, false);
  r.status(S::disconnected);
  const std::string line = r.lines()[0];
  // The space after the 64 letters is part of the search, so a longer name would not match.
  EXPECT_NE(line.find(" server=" + std::string(64, 'x') + " "), std::string::npos) << line;
  EXPECT_NE(line.find(" transport=weird_transport_ "), std::string::npos) << line;
}

}  // namespace
}  // namespace qb::helper
