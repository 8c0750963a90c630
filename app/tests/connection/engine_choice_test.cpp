// The engine choice and the host link over real sockets: a stand-in serves
// the helper's socket in this process, and the engine reaches it through
// the same owner check as the root helper's (the expected owner is this
// test's user).

#include "app/connection/engine_choice.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/connection_deps.hpp"
#include "app/connection/late_helper_engine.hpp"
#include "app/tests/connection/helper_stand_in.hpp"
#include "qb_core/engine/demo_engine.hpp"
#include "qb_core/engine/unavailable_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using helper::IpcRequest;
using helper::IpcResponse;

class EngineChoiceTest : public ::testing::Test {
 protected:
  EngineChoiceOptions through(std::string path, uid_t owner = ::geteuid()) {
    EngineChoiceOptions o;
    o.connector = [path, owner] { return helper::HelperClient::connect(path, owner); };
    return o;
  }
  std::shared_ptr<VpnEngine> choose(EngineChoiceOptions options) {
    return qb::testing::runFor(io, resolveVpnEngine(std::move(options)), 2min, real);
  }
  static bool isHelper(const std::shared_ptr<VpnEngine>& e) {
    return std::dynamic_pointer_cast<helper::HelperVpnEngine>(e) != nullptr;
  }
  // The unavailable engine, or the late one before it found the helper.
  static bool isUnavailable(const std::shared_ptr<VpnEngine>& e) {
    if (auto late = std::dynamic_pointer_cast<LateHelperEngine>(e)) return !late->found();
    return std::dynamic_pointer_cast<UnavailableVpnEngine>(e) != nullptr;
  }
  static bool isHelperOnly(const std::shared_ptr<VpnEngine>& e) {
    return isHelper(e) && !std::dynamic_pointer_cast<LateHelperEngine>(e);
  }
  void waitClosed(const HelperStandIn& standIn) {
    qb::testing::driveUntil(
        io, [&] { return standIn.counts().closed == standIn.counts().links; }, 5s, real);
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  qb::testing::RunOptions real{.realIdleGrace = 20ms};
  qb::testing::TempDir dir{"qb-engine-choice"};
};

TEST_F(EngineChoiceTest, OnlyAnExactTrueTakesTheHelperAndAnEngineNotTakenIsDisposed) {
  struct Case {
    const char* what;
    std::function<IpcResponse(const IpcRequest&)> answer;
    bool helper;
  } cases[] = {
      {"true", [](const IpcRequest& r) { return HelperStandIn::result(r, true); }, true},
      {"false", [](const IpcRequest& r) { return HelperStandIn::result(r, false); }, false},
      {"the text true", [](const IpcRequest& r) { return HelperStandIn::result(r, "true"); }, false},
      {"the number 1", [](const IpcRequest& r) { return HelperStandIn::result(r, 1); }, false},
      {"null", [](const IpcRequest& r) { return HelperStandIn::result(r, nullptr); }, false},
      {"an error", [](const IpcRequest& r) { return HelperStandIn::refusal(r, "forbidden"); }, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/h" + std::to_string(round++) + ".sock";
    HelperStandIn standIn(io, path,
                          [&c](const IpcRequest& r) { return std::optional<IpcResponse>(c.answer(r)); });
    auto engine = choose(through(path));
    EXPECT_EQ(isHelperOnly(engine), c.helper) << c.what;
    EXPECT_EQ(isUnavailable(engine), !c.helper) << c.what;
    EXPECT_EQ(standIn.counts().methods, (std::vector<std::string>{"isAvailable"})) << c.what;
    if (c.helper) {
      EXPECT_TRUE(autoHostLinkProvider(engine)) << c.what;
      qb::testing::runFor(io, std::static_pointer_cast<helper::HelperVpnEngine>(engine)->dispose(), 5s, real);
    } else {
      EXPECT_FALSE(helperEngineBehind(engine)) << c.what;
    }
    // The link of the engine not taken is closed.
    waitClosed(standIn);
    EXPECT_EQ(standIn.counts().closed, 1) << c.what;
  }
}

TEST_F(EngineChoiceTest, NoSocketOrASocketOfAnotherOwnerGivesTheUnavailableEngine) {
  EXPECT_TRUE(isUnavailable(choose(through(dir.path() + "/missing.sock"))));
  // The right answer from a socket whose owner is not the expected one: the
  // link is refused before anything is sent.
  const std::string path = dir.path() + "/foreign.sock";
  HelperStandIn standIn(io, path, [](const IpcRequest& r) { return HelperStandIn::result(r, true); });
  EXPECT_TRUE(isUnavailable(choose(through(path, ::geteuid() + 1))));
  EXPECT_TRUE(standIn.counts().methods.empty());
}

TEST_F(EngineChoiceTest, AHelperThatNeverAnswersIsGivenUpWithinTheLimits) {
  const std::string path = dir.path() + "/mute.sock";
  HelperStandIn standIn(io, path, [](const IpcRequest&) { return std::nullopt; });
  // The default limit: a few seconds, the link's 3 s within them, since
  // the window waits for the choice.
  auto start = rt::LoopClock::now();
  EXPECT_TRUE(isUnavailable(choose(through(path))));
  EXPECT_LE(rt::LoopClock::now() - start, 5s);
  EXPECT_GE(rt::LoopClock::now() - start, 3s);
  // A shorter limit from the deps gives up sooner; the engine tried is
  // disposed all the same.
  auto options = through(path);
  options.limit = 2s;
  start = rt::LoopClock::now();
  EXPECT_TRUE(isUnavailable(choose(options)));
  EXPECT_LT(rt::LoopClock::now() - start, 3s);
  waitClosed(standIn);
  EXPECT_EQ(standIn.counts().links, 2);
  EXPECT_EQ(standIn.counts().closed, 2);
}

TEST_F(EngineChoiceTest, TheUnavailableEngineTakesTheHelperOnceItAnswersWithoutARestart) {
  enum class Found { byConnect, byRecheck };
  for (Found how : {Found::byConnect, Found::byRecheck}) {
    const char* what = how == Found::byConnect ? "by a connect" : "by the recheck every 10 s";
    const std::string path = dir.path() + (how == Found::byConnect ? "/late1.sock" : "/late2.sock");
    // Mute at first (no answer at all), then up.
    bool up = false;
    HelperStandIn standIn(io, path, [&up](const IpcRequest& r) -> std::optional<IpcResponse> {
      if (!up) return std::nullopt;
      if (r.method == "isAvailable") return HelperStandIn::result(r, true);
      if (r.method == "connect") return HelperStandIn::result(r, boost::json::object{});
      return std::nullopt;
    });
    auto engine = choose(through(path));
    ASSERT_TRUE(isUnavailable(engine)) << what;
    auto late = std::dynamic_pointer_cast<LateHelperEngine>(engine);
    ASSERT_TRUE(late) << what;
    std::vector<VpnStatus> heard;
    auto sub = engine->status([&heard](const VpnStatus& s) { heard.push_back(s); });

    // A connect meanwhile (the capabilities first, as the controller asks)
    // ends as the unavailable engine's, within one limit.
    auto start = rt::LoopClock::now();
    EXPECT_TRUE(qb::testing::runFor(io, engine->capabilities(), 30s, real).empty()) << what;
    qb::testing::runFor(io, engine->connect(ConnectRequest{}), 30s, real);
    qb::testing::settle(io);
    EXPECT_LE(rt::LoopClock::now() - start, 6s) << what;
    ASSERT_FALSE(heard.empty()) << what;
    EXPECT_EQ(heard.back().errorCode, "engine_missing") << what;
    EXPECT_FALSE(helperEngineBehind(engine)) << what;

    // Some seconds later (the answer of an ask holds for a moment).
    qb::testing::runFor(io, rt::sleepFor(3s), 10s, real);
    up = true;
    if (how == Found::byRecheck) {
      EXPECT_TRUE(qb::testing::driveUntil(
          io, [&] { return late->found(); }, 30s, real))
          << what;
    } else {
      qb::testing::runFor(io, engine->connect(ConnectRequest{}), 30s, real);
      EXPECT_TRUE(late->found()) << what;
    }
    EXPECT_EQ(helperEngineBehind(engine), late) << what;
    auto& methods = standIn.counts().methods;
    if (how == Found::byConnect) {
      EXPECT_NE(std::find(methods.begin(), methods.end(), "connect"), methods.end()) << what;
    } else {
      // Found without a connect: the next one goes straight to the helper.
      EXPECT_EQ(std::find(methods.begin(), methods.end(), "connect"), methods.end()) << what;
      qb::testing::runFor(io, engine->connect(ConnectRequest{}), 30s, real);
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "connect"), 1) << what;
    }
    sub.cancel();
    qb::testing::runFor(io, late->dispose(), 5s, real);
  }
}

TEST_F(EngineChoiceTest, TheHostLinkOpensOneClientOfItsOwnAndClosesItOnDispose) {
  // Never opened: dispose completes at once.
  HelperAutoHostLink unopened;
  const auto before = rt::LoopClock::now();
  qb::testing::runFor(io, unopened.dispose(), 1ms);
  EXPECT_EQ(rt::LoopClock::now(), before);

  const std::string path = dir.path() + "/link.sock";
  HelperStandIn standIn(io, path, [](const IpcRequest&) { return std::nullopt; });
  HelperAutoHostLink link([path](std::optional<std::string> asked) {
    EXPECT_FALSE(asked);  // the link asks for the default socket
    return helper::HelperClient::connect(path, ::geteuid());
  });
  auto client = qb::testing::runFor(io, link.client(), 5s, real);
  auto again = qb::testing::runFor(io, link.client(), 5s, real);
  EXPECT_EQ(client, again);
  EXPECT_TRUE(link.hasClient());
  // A call waiting on the link when it is disposed fails as closed by client.
  std::optional<std::string> failure;
  rt::spawn(io,
            [](std::shared_ptr<helper::HelperClient> c,
               std::optional<std::string>* out) -> boost::asio::awaitable<void> {
              try {
                co_await c->call("capabilities");
              } catch (const helper::IpcError& e) {
                *out = e.code() + ": " + e.message();
              }
            }(client, &failure));
  qb::testing::settle(io);
  qb::testing::runFor(io, link.dispose(), 5s, real);
  qb::testing::driveUntil(
      io, [&] { return failure.has_value(); }, 5s, real);
  EXPECT_EQ(failure, "closed: closed by client");
  EXPECT_FALSE(link.hasClient());
  waitClosed(standIn);
  EXPECT_EQ(standIn.counts().links, 1);
}

TEST_F(EngineChoiceTest, TheHostLinkJoinsAnOpeningInProgressAndOpensAgainAfterALoss) {
  const std::string path = dir.path() + "/join.sock";
  HelperStandIn standIn(io, path, [](const IpcRequest&) { return std::nullopt; });
  HelperAutoHostLink link(
      [path](std::optional<std::string>) { return helper::HelperClient::connect(path, ::geteuid()); });
  std::vector<std::shared_ptr<helper::HelperClient>> got;
  for (int i = 0; i < 2; ++i) {
    rt::spawn(io,
              [](HelperAutoHostLink* l, std::vector<std::shared_ptr<helper::HelperClient>>* out)
                  -> boost::asio::awaitable<void> { out->push_back(co_await l->client()); }(&link, &got));
  }
  qb::testing::driveUntil(
      io, [&] { return got.size() == 2; }, 5s, real);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(standIn.counts().links, 1);
  // The kept client ends: the next use opens a new one.
  qb::testing::runFor(io, got[0]->close(), 5s, real);
  auto fresh = qb::testing::runFor(io, link.client(), 5s, real);
  EXPECT_NE(fresh, got[0]);
  EXPECT_FALSE(fresh->isClosed());
  qb::testing::runFor(io, link.dispose(), 5s, real);
  EXPECT_TRUE(fresh->isClosed());
  waitClosed(standIn);
  EXPECT_EQ(standIn.counts().links, 2);
}

TEST_F(EngineChoiceTest, TheSetWithoutStartUpHasTheDemoEngineAndNoSettings) {
  auto demo = demoConnectionDeps(io.get_executor());
  EXPECT_TRUE(std::dynamic_pointer_cast<FakeVpnEngine>(demo.engine));
  EXPECT_FALSE(demo.hostLink);
  EXPECT_TRUE(demo.device.toQuery().empty());
  try {
    demo.settingsStore();
    ADD_FAILURE() << "the settings store was read without the start-up override";
  } catch (const UnimplementedError& e) {
    EXPECT_STREQ(e.what(), "override at startup");
  }
  EXPECT_EQ(demo.platform, HostPlatform::linux);
  EXPECT_FALSE(demo.storeBuild);
  EXPECT_TRUE(demo.autoPlanSwitch);
  EXPECT_EQ(demo.scrubbed("user alice"), "-");  // no scrubber: nothing of the text
}

}  // namespace
}  // namespace qb::app::testing
