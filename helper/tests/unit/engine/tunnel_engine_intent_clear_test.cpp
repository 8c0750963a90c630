#include <gtest/gtest.h>

#include <chrono>

#include "helper/engine/tunnel_engine.hpp"
#include "helper/ipc/ipc_error.hpp"
#include "helper/testing/engine_harness.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;

// A disconnect that removes the block but cannot clear its stored intent is
// no clean disconnect: a restart would block again. The answer says so, the
// status reports the block held, and the engine retries the clear by itself
// (a client's reads do nothing) until it works.
TEST(TunnelEngineIntentClear, ADisconnectThatCannotClearTheIntentFailsAndTheEngineRetries) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(VpnState::connected));
  h.store->clearError = "read-only file system";
  try {
    h.run(h.engine->stop());
    ADD_FAILURE() << "the stop reported a clean disconnect";
  } catch (const IpcError& e) {
    EXPECT_EQ(e.code(), "internal");
    EXPECT_EQ(e.message(),
              "disconnected, but the kill switch could not be lifted for good (a restart may block again): "
              "read-only file system");
  }
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_TRUE(h.view().killSwitch().clearPending());
  EXPECT_TRUE(h.engine->killSwitchHeld());
  EXPECT_TRUE(h.engine->statusMap(h.engine->currentStatus()).contains("killSwitchHeld"));

  // Reads of the status try nothing.
  const int clears = h.store->clears;
  for (int i = 0; i < 50; ++i) (void)h.engine->statusMap(h.engine->currentStatus());
  h.settle();
  EXPECT_EQ(h.store->clears, clears);

  // The engine's own retries, spaced out.
  h.advance(5s);
  EXPECT_EQ(h.store->clears, clears + 1);
  h.advance(5s);
  EXPECT_EQ(h.store->clears, clears + 1);
  h.advance(5s);
  EXPECT_EQ(h.store->clears, clears + 2);
  h.store->clearError.reset();
  h.advance(20s);
  EXPECT_EQ(h.store->clears, clears + 3);
  EXPECT_FALSE(h.view().killSwitch().clearPending());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.engine->killSwitchHeld());
  // Nothing more once it worked.
  h.advance(30min);
  EXPECT_EQ(h.store->clears, clears + 3);
}

}  // namespace
}  // namespace qb::helper
