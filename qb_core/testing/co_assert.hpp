#pragma once

// ASSERT_* cannot stand inside a coroutine (it returns void). These record
// the failure like EXPECT_* and then end the coroutine by throwing, which
// runFor turns into a clean end of the test body.

#include <gtest/gtest.h>

namespace qb::testing {
struct CoAssertAbort {};
}  // namespace qb::testing

#define QB_CO_ASSERT_(expect_stmt)                        \
  do {                                                    \
    bool qb_co_ok_ = true;                                \
    expect_stmt << ([&qb_co_ok_] {                        \
      qb_co_ok_ = false;                                  \
      return "";                                          \
    })();                                                 \
    if (!qb_co_ok_) throw ::qb::testing::CoAssertAbort{}; \
  } while (0)

#define CO_ASSERT_TRUE(c) QB_CO_ASSERT_(EXPECT_TRUE(c))
#define CO_ASSERT_FALSE(c) QB_CO_ASSERT_(EXPECT_FALSE(c))
#define CO_ASSERT_EQ(a, b) QB_CO_ASSERT_(EXPECT_EQ(a, b))
#define CO_ASSERT_NE(a, b) QB_CO_ASSERT_(EXPECT_NE(a, b))
#define CO_ASSERT_LT(a, b) QB_CO_ASSERT_(EXPECT_LT(a, b))
#define CO_ASSERT_LE(a, b) QB_CO_ASSERT_(EXPECT_LE(a, b))
#define CO_ASSERT_GT(a, b) QB_CO_ASSERT_(EXPECT_GT(a, b))
#define CO_ASSERT_GE(a, b) QB_CO_ASSERT_(EXPECT_GE(a, b))
