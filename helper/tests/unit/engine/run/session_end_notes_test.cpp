// The engine's notes to the session-end log, seen through the lines the log
// writes while following the engine's real status stream.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/support/session_end_log.hpp"
#include "helper/testing/engine_harness.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using testing::EngineHarness;
using testing::LogCapture;
using S = VpnState;

// A session-end log wired as the service wires it: given to the engine and
// fed every status with the status map's transport while connected.
struct SenWired {
  explicit SenWired(EngineHarness& h) {
    log = std::make_shared<SessionEndLog>(
        capture.log(), [this] { return hint; }, [] { return std::optional<std::string>("198.51.100.7"); });
    h.engine->setSessionEndNotes(log);
    sub = h.engine->status().listen([this, &h](const VpnStatus& s) {
      std::optional<std::string> transport;
      if (s.state == S::connected) {
        const auto map = h.engine->statusMap(s);
        if (const auto* t = map.if_contains("transport"); t && t->is_string())
          transport = std::string(t->as_string());
      }
      log->onStatus(s, transport);
    });
  }
  std::vector<std::string> lines() const { return capture.texts(LogLevel::info); }
  std::vector<std::string> linesStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  LogCapture capture;
  std::optional<TunnelEndHint> hint;
  std::shared_ptr<SessionEndLog> log;
  rt::Subscription sub;
};

TEST(SessionEndNotes, AUserDisconnectEndsTheSessionAsTheUsersStopDespiteTheClientsCancel) {
  EngineHarness h;
  SenWired w(h);
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  for (int i = 0; i < 30; ++i) h.advance(1s);
  // What the client's last offline answer leaves after our own disconnect:
  // "The command has been canceled by user. (code 6)".
  w.hint = TunnelEndHint{1, 6, true, false};
  h.run(h.engine->disconnect());
  h.settle();
  const auto ends = w.linesStarting("session end ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("session end cause=user after=30s lane=- transport=")) << ends[0];
  EXPECT_TRUE(ends[0].ends_with(
      " server=buc-1 peer=" + qbAddrTag(std::string_view("198.51.100.7")).substr(5) + " detail=stop"))
      << ends[0];
}

TEST(SessionEndNotes, ALossNotesItsCauseAndEachReconnectItsBackoff) {
  EngineHarness h;
  SenWired w(h);
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.network->route.reset();
  h.backend->drop(1);
  ASSERT_TRUE(h.runUntil(S::reconnecting, 10min));
  ASSERT_TRUE(h.runUntil(S::reconnecting, 10min));
  h.settle();
  h.run(h.engine->disconnect());
  h.settle();

  const auto ends = w.linesStarting("session end ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("session end cause=")) << ends[0];
  const auto attempts = w.linesStarting("reconnect attempt=");
  ASSERT_EQ(attempts.size(), 2u);
  // The backoff the engine waits (1 s, then 2 s, less up to a fifth), not
  // the time between statuses.
  auto delayOf = [](const std::string& line) {
    const auto at = line.find(" delay=") + 7;
    return std::stol(line.substr(at, line.find(' ', at) - at));
  };
  EXPECT_TRUE(attempts[0].starts_with("reconnect attempt=1 ")) << attempts[0];
  EXPECT_GE(delayOf(attempts[0]), 800);
  EXPECT_LE(delayOf(attempts[0]), 1000);
  EXPECT_TRUE(attempts[1].starts_with("reconnect attempt=2 ")) << attempts[1];
  EXPECT_GE(delayOf(attempts[1]), 1600);
  EXPECT_LE(delayOf(attempts[1]), 2000);
  const auto series = w.linesStarting("reconnect ended ");
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0], "reconnect ended cause=user attempts=2");
}

TEST(SessionEndNotes, AShutdownEndsTheSessionAsTheHelpersStop) {
  EngineHarness h;
  SenWired w(h);
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.run(h.engine->shutdown());
  h.settle();
  const auto ends = w.linesStarting("session end ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("session end cause=unknown ")) << ends[0];
  EXPECT_TRUE(ends[0].ends_with(" detail=helper_stop")) << ends[0];
}

}  // namespace
}  // namespace qb::helper
