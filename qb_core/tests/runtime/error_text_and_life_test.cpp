/*
 * Checks how exceptions become text, how cancellations are told from real failures, and how a view
 * reports that its owner has ended. The error tests build exception pointers of several kinds and
 * compare the answers. The life tests end an owner by destruction or by an explicit call, then ask
 * a view. The last one runs coroutines under a manual clock and destroys one owner in the middle
 * of its coroutine's wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <system_error>

#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ErrorText, OneTextPerKindOfError) {
  // The texts expected for ECONNREFUSED and ENOENT are the platform's own messages, so they hold
  // for Linux with English messages.
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {"no error", nullptr, "no error"},
      {"plain", std::make_exception_ptr(std::runtime_error("gateway refused")), "gateway refused"},
      {"Boost error: its message, without Boost's decoration",
       std::make_exception_ptr(boost::system::system_error(refused)), "Connection refused"},
      {"Boost error with a prefix", std::make_exception_ptr(boost::system::system_error(refused, "connect")),
       "connect: Connection refused"},
      {"standard system error",
       std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")),
       "open: No such file or directory"},
      {"not an exception", std::make_exception_ptr(42), "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.error), c.text) << c.name;
  EXPECT_EQ(errorText(std::logic_error("direct")), "direct");
}

TEST(ErrorText, CancellationIsToldApart) {
  EXPECT_TRUE(isCancellation(std::make_exception_ptr(OperationCancelled())));
  EXPECT_TRUE(
      isCancellation(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(isCancellation(std::make_exception_ptr(boost::system::system_error(asio::error::timed_out))));
  // The type decides and not the wording: a runtime_error that says "cancelled" is still an
  // ordinary failure.
  EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("cancelled"))));
  EXPECT_FALSE(isCancellation(nullptr));
}

TEST(LifeToken, ViewsSeeTheOwnerGoWithoutKeepingItAlive) {
  LifeToken::View view;
  EXPECT_FALSE(view.alive()) << "an empty view belongs to nobody";
  {
    LifeToken life;
    view = life.view();
    EXPECT_TRUE(view.alive());
  }
  EXPECT_FALSE(view.alive());

  // Here the life ends while the token object still exists, unlike above, where the token's
  // destructor ended it.
  LifeToken ended;
  auto early = ended.view();
  ended.end();
  EXPECT_FALSE(early.alive());
  EXPECT_FALSE(ended.view().alive()) << "a view taken after the end is not alive either";
}

// The idiom: the coroutine checks its owner after each wait.
struct Owner {
  int finished = 0;
  LifeToken life;
  asio::awaitable<void> work(int* seen) {
    // The view must be taken before the first wait and kept in the coroutine's frame. After the
    // wait `this` may be gone, so only locals and the caller's `seen` may be used until the check
    // has passed.
    auto alive = life.view();
    co_await sleepFor(5s);
    if (!alive.alive()) {
      *seen = -1;
      co_return;
    }
    ++finished;
    *seen = finished;
  }
};

TEST(LifeToken, ACoroutineOutlivingItsOwnerTouchesNothing) {
  ManualClock::Scope manual;
  asio::io_context io;
  int kept = 0;
  int orphaned = 0;
  Owner stays;
  auto goes = std::make_unique<Owner>();
  spawn(io, stays.work(&kept));
  spawn(io, goes->work(&orphaned));
  // Both coroutines start only when the loop runs. This first second lets each take its view and
  // reach its 5s sleep; the later 10s carry both past its end.
  qb::testing::advance(io, 1s);
  goes.reset();
  qb::testing::advance(io, 10s);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(orphaned, -1);
}

}  // namespace
}  // namespace qb::rt
