// The connect road on the real helper engine against a stand-in helper
// whose answers are wrong in the ways a broken or hostile helper could be:
// the road goes on without the capabilities or shows the engine error, and
// never stays busy.

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/helper_stand_in.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using helper::IpcRequest;
using helper::IpcResponse;
using HelperAnswer = std::function<std::optional<IpcResponse>(const IpcRequest&)>;

// Written as JSON, one entry takes 12 bytes: nine letters, two quotes and a comma. For 1 << 20 the
// loop adds 87382 entries, just over 1 MiB of text, so the answer is wrong by its size alone and
// not by the names in it.
boost::json::array manyCapabilities(std::size_t bytes) {
  boost::json::array list;
  for (std::size_t n = 0; n < bytes; n += 12) list.emplace_back("endpoints");
  return list;
}

class RoadOverHelperTest : public ::testing::Test {
 public:
  struct Outcome {
    std::optional<ConnectError> error;
    bool busy = true;
    int connects = 0;
    int capabilityAsks = 0;
    std::optional<CapabilitySet> cached;
  };

  // Two connects through a stand-in that answers "capabilities" and
  // "connect" as given, everything else with null.
  Outcome run(const HelperAnswer& capabilities, const HelperAnswer& connect) {
    // A new socket name per run, h0.sock and then h1.sock, keeps a case from meeting the socket of
    // the one before.
    const std::string path = dir.path() + "/h" + std::to_string(round++) + ".sock";
    HelperStandIn standIn(io, path, [&](const IpcRequest& r) -> std::optional<IpcResponse> {
      if (r.method == "capabilities") return capabilities(r);
      if (r.method == "connect") return connect(r);
      // A text where a status belongs, given in every case, so the expected outcomes have to hold
      // without a usable current status.
      if (r.method == "currentStatus") return HelperStandIn::result(r, "not a status");
      return HelperStandIn::result(r, nullptr);
    });
    auto engine = std::make_shared<helper::HelperVpnEngine>(
        io.get_executor(), [path] { return helper::HelperClient::connect(path, ::geteuid()); });
    auto settings =
        std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
    auto deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                                   std::make_shared<MemorySecureStore>(), nullptr,
                                   [](std::string_view t) { return std::string(t); });
    deps.fingerprints = offlineFingerprints();
    deps.devicePower = std::make_shared<DevicePowerMonitor>(io.get_executor(), instantPowerSource());
    stillPaths(deps);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    // The account service cannot be reached and every endpoint answers at
    // once: only the helper's answers decide.
    deps.accountApi = std::make_shared<UnreachableAccountApi>();
    qb::testing::ScriptedConnect net;
    net.scriptOthers(qb::testing::ScriptedConnect::Answer::connect);
    deps.route.endpointConnect = net.fn();
    deps.route.proxyLane = nullptr;
    deps.route.baseline = []() -> boost::asio::awaitable<Baseline> { co_return Baseline::failed; };
    Outcome out;
    {
      // The inner block ends the controller before the engine it uses is disposed of, and its
      // state is read before the teardown can change it.
      ConnectionController controller(deps);
      controller.build();
      // The second connect shows whether the first one's capabilities were kept: one ask over both
      // if they were, two if not. The ten seconds after each let the work it left behind run.
      for (int i = 0; i < 2; ++i) {
        qb::testing::runFor(io, controller.connect(), 5min, real);
        qb::testing::advance(io, 10s);
      }
      out.error = controller.state().error;
      out.busy = controller.state().busy;
      out.cached = partsOf(controller).launch.capabilities();
      controller.tearDown();
    }
    qb::testing::runFor(io, engine->dispose(), 1min, real);
    for (const auto& m : standIn.counts().methods) {
      out.connects += m == "connect";
      out.capabilityAsks += m == "capabilities";
    }
    return out;
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  qb::testing::RunOptions real{.realIdleGrace = 20ms};
  qb::testing::TempDir dir{"qb-road-helper"};
  int round = 0;
};

// `connects` is 2 in each case: neither bad capabilities nor a failed first connect keeps the
// second from reaching the helper. The last three cases use `accept` for the capabilities too, and
// its null is no list, hence two asks and nothing cached there.
TEST_F(RoadOverHelperTest, WrongAnswersGiveNoCapabilitiesOrTheEngineError) {
  const HelperAnswer accept = [](const IpcRequest& r) { return HelperStandIn::result(r, nullptr); };
  struct Case {
    const char* what;
    HelperAnswer capabilities;
    HelperAnswer connect;
    std::optional<ConnectError> error;
    int connects;
    int capabilityAsks;
    std::optional<CapabilitySet> cached;
  };
  const Case cases[] = {
      {"a list with strangers: the known names, kept",
       [](const IpcRequest& r) {
         // The number and the object are no strings and "warp" is not among the known names, so
         // the set shrinks to "endpoints". That one name is enough for the set to be cached, and
         // the second connect does not ask again.
         return HelperStandIn::result(r, boost::json::array{"endpoints", 7, boost::json::object{}, "warp"});
       },
       accept, std::nullopt, 2, 1, CapabilitySet{"endpoints"}},
      {"a text: empty, asked again",
       [](const IpcRequest& r) { return HelperStandIn::result(r, "endpoints"); }, accept, std::nullopt, 2, 2,
       std::nullopt},
      {"1 MiB: too big a frame, empty, asked again",
       [](const IpcRequest& r) { return HelperStandIn::result(r, manyCapabilities(1 << 20)); }, accept,
       std::nullopt, 2, 2, std::nullopt},
      {"a refused connect", accept,
       [](const IpcRequest& r) { return HelperStandIn::refusal(r, "forbidden"); }, ConnectError::engine, 2, 2,
       std::nullopt},
      {"a connect answered with a strange value", accept,
       [](const IpcRequest& r) {
         // A result of an unexpected shape is still a result and no refusal, so the connect counts
         // as accepted and no error is shown.
         return HelperStandIn::result(r, boost::json::array{1, "x"});
       },
       std::nullopt, 2, 2, std::nullopt},
      {"a connect never answered", accept, [](const IpcRequest&) { return std::optional<IpcResponse>(); },
       ConnectError::engine, 2, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = run(c.capabilities, c.connect);
    EXPECT_FALSE(out.busy);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.connects, c.connects);
    EXPECT_EQ(out.capabilityAsks, c.capabilityAsks);
    EXPECT_EQ(out.cached, c.cached);
  }
}

}  // namespace
}  // namespace qb::app::testing
