// The slot of the attempt, the session and the connected intent on its own:
// which attempt is current, how a disconnect retires them, the session's
// hand-over and drop, and what the session-end line keeps.

#include "app/connection/attempt_slot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

class AttemptSlotTest : public ::testing::Test {
 protected:
  bool mounted = true;
  AttemptSlot slot{[this] { return mounted; }};
};

std::shared_ptr<Session> slotSession() { return std::make_shared<Session>(DiagnosticsEntry{}, false); }

TEST_F(AttemptSlotTest, OnlyTheCurrentAttemptOfThePresentGenerationIsCurrentWhileMounted) {
  struct Case {
    std::string name;
    // Arranges the slot and answers the attempt asked about.
    std::function<AttemptRef(AttemptSlot&, bool& mounted)> arrange;
    bool current;
  };
  const Case cases[] = {
      {"the attempt just begun", [](AttemptSlot& s, bool&) { return s.beginAttempt(ConnectOrigin::manual); },
       true},
      {"an automatic start's",
       [](AttemptSlot& s, bool&) { return s.beginAttempt(ConnectOrigin::startupAutoConnect); }, true},
      {"a wake recovery's", [](AttemptSlot& s, bool&) { return s.beginAttempt(ConnectOrigin::wakeRecovery); },
       false},
      {"none",
       [](AttemptSlot& s, bool&) -> AttemptRef {
         s.beginAttempt(ConnectOrigin::manual);
         return nullptr;
       },
       false},
      {"the current one after the tear-down",
       [](AttemptSlot& s, bool& mounted) {
         mounted = false;
         return s.beginAttempt(ConnectOrigin::manual);
       },
       false},
      {"another of the same generation",
       [](AttemptSlot& s, bool&) {
         s.beginAttempt(ConnectOrigin::manual);
         return std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, s.generation()});
       },
       false},
      {"one replaced by a newer attempt",
       [](AttemptSlot& s, bool&) {
         AttemptRef old = s.beginAttempt(ConnectOrigin::manual);
         s.beginAttempt(ConnectOrigin::manual);
         return old;
       },
       false},
      {"a retired one adopted again",
       [](AttemptSlot& s, bool&) {
         AttemptRef old = s.beginAttempt(ConnectOrigin::manual);
         s.retire();
         s.adoptAttempt(old);
         return old;
       },
       false},
      {"a new one adopted after a retire",
       [](AttemptSlot& s, bool&) {
         s.retire();
         auto next = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, s.generation()});
         s.adoptAttempt(next);
         return next;
       },
       true},
      {"one adopted while another is current",
       [](AttemptSlot& s, bool&) {
         s.beginAttempt(ConnectOrigin::manual);
         auto other = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, s.generation()});
         s.adoptAttempt(other);
         return other;
       },
       false},
      {"the current one through a reconnect",
       [](AttemptSlot& s, bool&) {
         AttemptRef attempt = s.beginAttempt(ConnectOrigin::manual);
         s.retireKeepingCurrent();
         return attempt;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool isMounted = true;
    AttemptSlot fresh{[&isMounted] { return isMounted; }};
    const AttemptRef asked = c.arrange(fresh, isMounted);
    EXPECT_EQ(fresh.isCurrent(asked), c.current);
    EXPECT_EQ(fresh.mayDispatch(asked), c.current);
  }
}

TEST_F(AttemptSlotTest, ARetireMovesTheGenerationOnAndAReconnectTakesTheCurrentAttemptAlong) {
  const AttemptRef attempt = slot.beginAttempt(ConnectOrigin::manual);
  EXPECT_EQ(attempt->generation, 0);

  slot.retireKeepingCurrent();
  EXPECT_EQ(slot.generation(), 1);
  EXPECT_EQ(slot.attempt(), attempt);
  EXPECT_EQ(attempt->generation, 1);

  slot.retire();
  EXPECT_EQ(slot.generation(), 2);
  EXPECT_FALSE(slot.attempt());
  EXPECT_EQ(attempt->generation, 1);
  // A retire with no attempt still moves the generation on.
  slot.retireKeepingCurrent();
  EXPECT_EQ(slot.generation(), 3);
  EXPECT_FALSE(slot.attempt());
  // A new attempt begins in the present generation.
  EXPECT_EQ(slot.beginAttempt(ConnectOrigin::manual)->generation, 3);
}

TEST_F(AttemptSlotTest, TheSessionIsHandedOverDroppedOnlyWhenCurrentAndExchanged) {
  const auto first = slotSession();
  const auto second = slotSession();
  EXPECT_FALSE(slot.sessionKillSwitch());

  EXPECT_EQ(slot.handOver(first, true), nullptr);
  EXPECT_EQ(slot.session(), first);
  EXPECT_EQ(slot.sessionKillSwitch(), true);
  EXPECT_EQ(slot.handOver(second, false), first);
  EXPECT_EQ(slot.session(), second);
  EXPECT_EQ(slot.sessionKillSwitch(), false);

  // A session that is no longer current is not dropped, nor is a null one.
  EXPECT_EQ(slot.drop(first), nullptr);
  EXPECT_EQ(slot.drop(nullptr), nullptr);
  EXPECT_EQ(slot.session(), second);
  EXPECT_EQ(slot.drop(second), second);
  EXPECT_FALSE(slot.session());
  EXPECT_EQ(slot.drop(nullptr), nullptr);

  EXPECT_EQ(slot.exchangeSession(first), nullptr);
  EXPECT_EQ(slot.exchangeSession(nullptr), first);
  // The plan path's launch notes its kill switch apart from the exchange.
  slot.launchedWith(true);
  EXPECT_EQ(slot.sessionKillSwitch(), true);
}

TEST_F(AttemptSlotTest, TheIntentAndTheEndCauseAreKeptUntilWhatEndsThem) {
  EXPECT_FALSE(slot.intended());
  slot.keepIntent(ConnectOrigin::startupAutoConnect);
  slot.keepIntent(ConnectOrigin::manual);
  EXPECT_TRUE(slot.intended());
  EXPECT_EQ(slot.intentOrigin(), ConnectOrigin::manual);
  // A retire leaves the intent: a reconnect keeps it, a disconnect clears
  // it itself.
  slot.retire();
  EXPECT_TRUE(slot.intended());
  slot.clearIntent();
  EXPECT_FALSE(slot.intended());
  EXPECT_FALSE(slot.intentOrigin());

  const MillisTime up{std::chrono::milliseconds(1'700'000'000'000)};
  slot.endBy(SessionStop::user());
  EXPECT_EQ(slot.endedBy(), SessionStop::user());
  // A session coming up forgets a cause set before it.
  slot.sessionUp(up);
  EXPECT_EQ(slot.sessionUpAt(), up);
  EXPECT_FALSE(slot.endedBy());
  slot.endBy(SessionStop::logout());
  slot.sessionEndNoted();
  EXPECT_FALSE(slot.endedBy());
  EXPECT_FALSE(slot.sessionUpAt());
}

}  // namespace
}  // namespace qb::app::testing
