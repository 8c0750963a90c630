/*
 * Walks ConnectRetries through runs of refusals and checks how long it waits after each, or that
 * it gives up. The object keeps two counters, one for busy refusals and one for limit refusals,
 * and the time of the last session, so the order of the calls decides the results.
 */
#include "qb_core/connection/connect_retry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

TEST(ConnectRetries, BusyAndLimitCountersAndTheWindow) {
  const MillisTime t0{std::chrono::milliseconds(1772359200000)};
  // Turns a decision that holds no RetryAfter into -1, so that giving up can sit in the same list
  // as the waits.
  auto waitOf = [](const RetryDecision& d) {
    auto* r = std::get_if<RetryAfter>(&d);
    return r ? r->wait.count() : -1L;
  };
  ConnectRetries none;
  EXPECT_EQ(waitOf(none.after(true, ErrorClass::capacity, "sessions_limit", t0, "buc-1")), -1)
      << "no session seen: the limit is someone else's";
  EXPECT_EQ(waitOf(none.after(true, ErrorClass::route, "server_busy", t0, "buc-1")), -1);

  ConnectRetries r(t0);
  std::vector<long> limits;
  // All eight refusals come at the same moment, so it is the count that ends the series: seven
  // waits, then none.
  for (int i = 0; i < 8; ++i)
    limits.push_back(waitOf(r.after(false, ErrorClass::capacity, "sessions_limit", t0 + 10s, {})));
  EXPECT_EQ(limits, (std::vector<long>{10, 15, 20, 30, 45, 60, 60, -1}));

  ConnectRetries mixed(t0);
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "server_busy", t0, "buc-1")), 3);
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "server_busy", t0, "buc-1")), 6);
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "sessions_limit", t0, "buc-1")), 10);
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "server_busy", t0, "buc-1")), 3)
      << "a limit refusal starts the busy waits again";
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "sessions_limit", t0, "buc-1")), 15)
      << "busy refusals leave the limit count alone";
  // This third limit refusal would be within the count, where the series above waits 20; the 301 s
  // since the session end it instead.
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "sessions_limit", t0 + 301s, "buc-1")), -1);
  mixed.connected(t0 + 400s);
  EXPECT_EQ(waitOf(mixed.after(true, ErrorClass::capacity, "sessions_limit", t0 + 450s, "buc-1")), 10)
      << "a session of this run opens the window again, counters cleared";
}

}  // namespace
}  // namespace qb
