/*
 * Runs the MTU ladder's step after a connect against a scripted helper on a socket, and checks the
 * outcome together with the order of the requests. A test sets pathLimit and the refusals, calls
 * afterConnect(), and then looks at the returned outcome, the flags it passed in and the recorded
 * calls. Those members last for the whole test, so a second run in one test clears calls first.
 */
#include "helper/client/helper_mtu.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "helper/tests/unit/client/scripted_helper.hpp"
#include "qb_core/engine/channel_mtu_sender.hpp"
#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using scripted::AutoHelper;
using Reply = AutoHelper::Reply;

// A fixed time handed to the ladder as its present, so that a date derived from it can be compared
// exactly.
const MemoryTime kHelperLadderNow = *parseIsoTime("2026-06-10T12:00:00Z");

// The ladder over the helper's socket: a scripted helper whose path carries
// `pathLimit`, whose setMtu applies what it is asked unless `setMtuRefusal`
// names the value, and whose mtuProbe may be refused altogether.
class HelperMtuLadderTest : public scripted::SocketTest {
 protected:
  rt::ManualClock::Scope clock;
  int pathLimit = 1420;
  // Maps an MTU to the error code that answers a setMtu for it.
  std::map<int, std::string> setMtuRefusal;
  // Checked before the size is recorded, so refused probes leave no entry in calls.
  std::optional<std::string> probeRefusal;
  std::vector<std::string> calls;

  Reply answer(const IpcRequest& r) {
    const auto& params = r.params;
    if (r.method == "mtuProbe") {
      if (probeRefusal) return IpcError(*probeRefusal, "refused");
      const auto size = json::readInt(json::get(params, "size"), 0, 70000).value_or(0);
      calls.push_back("probe " + std::to_string(size));
      // The limit itself still passes: with 1420, a probe of 1420 is "ok" and one of 1421 is
      // "too_big_path".
      return bj::value(size <= pathLimit ? "ok" : "too_big_path");
    }
    if (r.method == "setMtu") {
      const int mtu = static_cast<int>(json::readInt(json::get(params, "mtu"), 0, 70000).value_or(0));
      // Recorded before the refusal is looked up, so refused changes appear in calls too.
      calls.push_back("setMtu " + std::to_string(mtu));
      if (auto it = setMtuRefusal.find(mtu); it != setMtuRefusal.end())
        return IpcError(it->second, "refused");
      bj::object applied;
      applied["applied"] = mtu;
      return bj::value(std::move(applied));
    }
    return bj::value(true);
  }

  MtuLadderOutcome afterConnect(int current, NetworkFlags& flags) {
    auto listener = bindListener();
    // Reads the fixture's members at the time of each answer, so a test may change them between
    // runs.
    AutoHelper helper(io, listener, [this](const IpcRequest& r) { return answer(r); });
    HelperVpnEngine engine(io.get_executor(), [this] { return HelperClient::connect(path); });
    // The helper's probe first; the last sender on Linux has no handler.
    auto channel = std::make_shared<ChannelMtuSender>();
    SenderMtuTester tester(
        [&] {
          // The channel has no handler, so when the helper refuses to probe no sender is left and
          // the result is unsupported.
          return firstSupportedMtuSender({helperMtuSender(engine), senderOf(channel)});
        },
        MtuProbe{2, {"192.0.2.53"}});
    MtuLadder::AfterConnect run;
    run.alive = [] { return true; };
    run.traffic = [] { return true; };
    run.engineTakesMtu = true;
    run.raiseAllowed = true;
    run.emergencyAllowed = true;
    run.current = current;
    run.flags = &flags;
    run.engine = helperLiveMtu(engine);
    run.now = kHelperLadderNow;
    run.tester = &tester;
    // The local variable hides the fixture's run(), hence this->. The call blocks until the ladder
    // is done, which keeps the pointers to the flags and the tester valid.
    auto outcome = this->run(MtuLadder::afterConnect(run));
    // Disposes of the engine while the helper still exists.
    this->run(engine.dispose());
    return outcome;
  }
};

TEST_F(HelperMtuLadderTest, LowersLiveThroughTheHelper) {
  NetworkFlags flags;
  const auto o = afterConnect(1500, flags);
  EXPECT_EQ(o.toString(),
            "MtuLadderOutcome(measured 1420, keep, live 1420, 1 changes, MtuProbeResult(1420, 16 probes))");
  // The change comes last, after the probes that measured 1420.
  EXPECT_EQ(calls.back(), "setMtu 1420");
  EXPECT_EQ(flags.maxMtu, 1420);
}

TEST_F(HelperMtuLadderTest, RaisesLiveAndRestoresWhenTheHelperRefuses) {
  pathLimit = 1500;
  NetworkFlags raised;
  const auto up = afterConnect(1400, raised);
  EXPECT_EQ(up.live, 1500);
  EXPECT_EQ(up.changes, 1);
  EXPECT_EQ(raised.maxMtu, 1500);

  // The first raise passes the helper but not the path; the second is
  // refused; the restore goes through.
  calls.clear();
  pathLimit = 1400;
  setMtuRefusal = {{1492, "not_connected"}};
  NetworkFlags refused;
  const auto o = afterConnect(1400, refused);
  std::vector<std::string> setMtus;
  for (const auto& c : calls)
    if (c.rfind("setMtu", 0) == 0) setMtus.push_back(c);
  EXPECT_EQ(setMtus, (std::vector<std::string>{"setMtu 1500", "setMtu 1492", "setMtu 1400"}));
  EXPECT_EQ(o.advice, MtuAdvice::keep);
  // Counts the raise to 1500 and the return to 1400; the refused 1492 changed nothing.
  EXPECT_EQ(o.changes, 2);
  EXPECT_FALSE(o.restoreFailed);
  // The failed raise puts off the next trial by 30 days.
  EXPECT_EQ(refused.noTrialUntil, kHelperLadderNow + std::chrono::days(30));
}

TEST_F(HelperMtuLadderTest, ARefusedLoweringBecomesAdviceAndARefusedProbeMeasuresNothing) {
  // Refuses the very value the probes will find, so the measurement is still stored in the flags
  // but cannot be applied live.
  setMtuRefusal = {{1420, "internal"}};
  NetworkFlags flags;
  const auto o = afterConnect(1500, flags);
  EXPECT_EQ(o.advice, MtuAdvice::reconnect);
  EXPECT_EQ(o.live, std::nullopt);
  EXPECT_EQ(flags.maxMtu, 1420);

  // A helper that will not probe is not a path that drops everything: no
  // emergency, nothing recorded, no setMtu.
  calls.clear();
  probeRefusal = "unknown_method";
  NetworkFlags untouched;
  const auto none = afterConnect(1500, untouched);
  EXPECT_TRUE(none.result.unsupported);
  EXPECT_FALSE(none.emergency);
  EXPECT_EQ(none.measured, std::nullopt);
  EXPECT_EQ(untouched, NetworkFlags{});
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace qb::helper
