/*
 * Connects through the harness with and without a requested tunnel MTU, disconnects, and checks
 * from the fake network's record of MTU writes that teardown restores the old value only after a
 * change.
 */
#include "helper/engine/teardown.hpp"

#include <gtest/gtest.h>

#include "helper/testing/engine_harness.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

TEST(Teardown, PutsTheTunnelMtuBackOnlyWhenTheHelperChangedIt) {
  struct Row {
    std::optional<int> requestMtu;
    std::vector<int> wantSets;
  };
  // With 1380 requested the record reads 1380, then 1500 at teardown; with none requested it must
  // stay empty.
  for (const Row& row : {Row{1380, {1380, 1500}}, Row{std::nullopt, {}}}) {
    SCOPED_TRACE(row.requestMtu.value_or(0));
    EngineHarness h;
    auto request = EngineHarness::request();
    if (row.requestMtu) request.tuning = TuningProfile{}.copyWith({.mtu = *row.requestMtu});
    h.connect(request);
    ASSERT_TRUE(h.runUntil(VpnState::connected));
    h.run(h.engine->disconnect());
    EXPECT_EQ(h.network->mtuSets, row.wantSets);
    EXPECT_EQ(h.network->mtu, 1500);
    EXPECT_FALSE(h.engine->session());
  }
}

}  // namespace
}  // namespace qb::helper
