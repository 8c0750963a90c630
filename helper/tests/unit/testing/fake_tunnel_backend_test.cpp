/*
 * Checks that the scripted tunnel backend plays out a script per host: connecting slowly,
 * dropping, refusing or hanging. A connect starts the session, and each later poll moves it one
 * step along its script, so the number of polls matters as much as their order. Hanging connects
 * are spawned in the background and watched through a shared slot while a manual clock is
 * advanced. They end by their window, by an interrupt or by a disconnect.
 */
#include "helper/testing/fake_tunnel_backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "helper/softether/tunnel_exceptions.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {
namespace {

using namespace std::chrono_literals;

AccountSpec accountFor(std::string host) {
  AccountSpec account;
  account.host = std::move(host);
  account.port = 443;
  return account;
}

class FakeTunnelBackendTest : public ::testing::Test {
 protected:
  // Each poll consumes a step of the script, so calling this twice continues the session instead
  // of repeating the same phases.
  std::vector<TunnelPhase> phases(int polls) {
    std::vector<TunnelPhase> out;
    for (int i = 0; i < polls; ++i) out.push_back(qb::testing::runFor(io, backend.poll(), 1s).phase);
    return out;
  }
  // Starts a connect; its failure text (empty: none) lands in the slot once it ends.
  std::shared_ptr<std::optional<std::string>> startConnect(std::string host,
                                                           std::optional<std::chrono::nanoseconds> window) {
    // Shared with the completion handler, which may run long after this function has returned. An
    // empty optional means the connect is still running, while an empty string means it succeeded.
    auto slot = std::make_shared<std::optional<std::string>>();
    boost::asio::co_spawn(io, backend.connectAccount(accountFor(std::move(host)), window),
                          [slot](std::exception_ptr e) {
                            // The prefix keeps a timeout apart from other tunnel failures. An
                            // exception of neither kind leaves the handler and surfaces from
                            // whatever runs the io_context.
                            try {
                              if (e) std::rethrow_exception(e);
                              *slot = "";
                            } catch (const TunnelTimeoutException& t) {
                              *slot = "timeout: " + t.message();
                            } catch (const TunnelException& t) {
                              *slot = t.message();
                            }
                          });
    // Lets the connect run up to the point where it waits, so that the caller sees it either ended
    // or truly hanging.
    qb::testing::settle(io);
    return slot;
  }

  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  FakeTunnelBackend backend;
};

TEST_F(FakeTunnelBackendTest, SessionsFollowTheirHostsScript) {
  using P = TunnelPhase;
  // The number counts polls: accepting(2) gives two connecting polls before connected, and
  // dropping(2) gives two connected polls before offline.
  backend.script("slow", FakeHostScript::accepting(2));
  backend.script("shaky", FakeHostScript::dropping(2));
  backend.script("closed", FakeHostScript::refusing(9, "auth"));

  qb::testing::runFor(io, backend.connectAccount(accountFor("slow"), 10s), 1s);
  EXPECT_EQ(phases(3), (std::vector<P>{P::connecting, P::connecting, P::connected}));
  EXPECT_EQ(backend.sessionHost(), "slow");

  // Connecting again without a disconnect replaces the running session, and the new host's script
  // starts from its beginning.
  qb::testing::runFor(io, backend.connectAccount(accountFor("shaky"), 10s), 1s);
  EXPECT_EQ(phases(3), (std::vector<P>{P::connected, P::connected, P::offline}));
  // A fourth poll, after the one that first showed offline, still carries the failure.
  auto ended = qb::testing::runFor(io, backend.poll(), 1s);
  ASSERT_TRUE(ended.failure);
  EXPECT_EQ(ended.failure->code, 150);

  qb::testing::runFor(io, backend.connectAccount(accountFor("closed"), 10s), 1s);
  auto refused = qb::testing::runFor(io, backend.poll(), 1s);
  EXPECT_EQ(refused.phase, P::offline);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, 9);

  // Unscripted hosts connect at once; the test may end the session itself.
  qb::testing::runFor(io, backend.connectAccount(accountFor("other"), 10s), 1s);
  EXPECT_EQ(phases(1), std::vector<P>{P::connected});
  backend.drop(150);
  EXPECT_EQ(phases(1), std::vector<P>{P::offline});
  qb::testing::runFor(io, backend.disconnectAccount(std::nullopt, false), 1s);
  EXPECT_FALSE(backend.sessionHost());

  // The refused connect is recorded like the others. Only the explicit disconnect counts below;
  // neither the drops nor the replaced sessions do.
  ASSERT_EQ(backend.connects.size(), 4u);
  EXPECT_EQ(backend.connects[3].host, "other");
  EXPECT_EQ(backend.disconnects, 1);
}

TEST_F(FakeTunnelBackendTest, HangingConnectEndsWithItsWindowOrWhenCut) {
  backend.script("stuck", FakeHostScript::hanging());
  auto windowed = startConnect("stuck", 5s);
  // One second short of the 5 s window the connect must still hang; the next second ends it.
  qb::testing::advance(io, 4s);
  EXPECT_FALSE(windowed->has_value());
  qb::testing::advance(io, 1s);
  EXPECT_EQ(*windowed, "timeout: vpncmd did not finish the account in time (killed)");

  // Without a window even an hour does not end these two, and a single interrupt then cuts both.
  auto interrupted = startConnect("stuck", std::nullopt);
  auto alsoHanging = startConnect("stuck", std::nullopt);
  qb::testing::advance(io, 1h);
  EXPECT_FALSE(interrupted->has_value());
  backend.interrupt();
  qb::testing::settle(io);
  EXPECT_EQ(*interrupted, "vpncmd gave no result");
  EXPECT_EQ(*alsoHanging, "vpncmd gave no result");

  // A later hang is not ended by the earlier cut; a foreground disconnect ends it.
  auto later = startConnect("stuck", std::nullopt);
  qb::testing::settle(io);
  EXPECT_FALSE(later->has_value());
  qb::testing::runFor(io, backend.disconnectAccount(std::nullopt, false), 1s);
  EXPECT_EQ(*later, "vpncmd gave no result");
  EXPECT_FALSE(backend.sessionHost());
}

}  // namespace
}  // namespace qb::helper::testing
