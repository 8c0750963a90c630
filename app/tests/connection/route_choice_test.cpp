// The route choice on its own, over a context of the test's: what begins,
// ends and forgets restricted mode leaves of the stages, the offer and the
// remembered route, and what the view shows of it.

#include "app/connection/route_choice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "app/tests/connection/context_stand.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/recording_app_log.hpp"

namespace qb::app::testing {
namespace {

// The route choice keeps its own state and also writes to the shown view, so the tests check both.
// `view`, the `published` count and the `mounted` flag come from the context stand, and a test may
// set the view directly to give the route choice something to clear.
class RouteChoiceTest : public ::testing::Test, public ContextStand {
 public:
  ConnectionDeps routeDeps() {
    auto settings =
        std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
    return makeConnectionDeps(
        io.get_executor(),
        {settings, std::make_shared<ScriptedEngine>(io.get_executor()), false, DeviceInfo{}},
        std::make_shared<MemorySecureStore>(), log, [](std::string_view text) { return std::string(text); });
  }

  // Every stage moved on, an offer waiting and a route remembered.
  void walkedFar() {
    // The steps are set directly, without a begin, which would clear most of them again. The one
    // failure counted is a TLS one, so afterwards `failures()` is 1 and `certificateOnly()` is
    // true, and a later zero and false prove a reset.
    routes.markRememberedTried();
    routes.useRemembered(RestrictedRoute{});
    routes.setNetwork("net");
    routes.countFailure(true);
    routes.markTransportsTried();
    routes.setTransportsActive(true);
    routes.markCdnTried();
    routes.setCdnNext();
    routes.allowFullPass();
    routes.startFullPass();
    routes.beginFullPass();
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  // The order of the members matters: `routeDeps()` runs during construction and uses `io` and
  // `log`, the context is built from `deps`, and the route choice from the context.
  ConnectionDeps deps = routeDeps();
  ControllerContext ctx = context(deps);
  RouteChoice routes{ctx};
};

TEST_F(RouteChoiceTest, ABeginStartsEveryStageAnewAndShowsTheMode) {
  walkedFar();
  routes.makeOffer(RestrictedOffer{}, ProxyConfig("10.9.8.7", 3128));
  // The view holds its own offer and error beside the offer in the route choice, so both are
  // filled here to show that a begin clears both.
  view = view.copyWith({.error = ConnectError::noServerReachable, .offer = RestrictedOffer{}});
  routes.begin(ConnectMode::restrictedViaProxy, ProxyConfig("10.9.8.7", 3128));

  EXPECT_EQ(routes.mode(), ConnectMode::restrictedViaProxy);
  ASSERT_TRUE(routes.restrictedProxy());
  EXPECT_EQ(routes.restrictedProxy()->port(), 3128);
  EXPECT_EQ(routes.failures(), 0);
  // With the failure count back at zero there is no TLS failure left to speak of, so this is false
  // although `walkedFar` had made it true.
  EXPECT_FALSE(routes.certificateOnly());
  EXPECT_FALSE(routes.transportsTried() || routes.transportsActive() || routes.cdnTried() ||
               routes.cdnNext());
  EXPECT_FALSE(routes.fullPassAllowed() || routes.fullPassStarted() || routes.fullPassDone());
  EXPECT_FALSE(routes.offer() || routes.offerProxy());
  EXPECT_FALSE(routes.networkId()) << "the first pass takes the present network's id";
  EXPECT_TRUE(routes.rememberedTried()) << "once per attempt, not per begin";
  EXPECT_EQ(view.mode, ConnectMode::restrictedViaProxy);
  EXPECT_FALSE(view.error);
  EXPECT_FALSE(view.offer);
}

TEST_F(RouteChoiceTest, AnEndAfterAConnectKeepsTheShownModeAndOtherwiseShowsTheUsualWay) {
  routes.begin(ConnectMode::restricted, std::nullopt);
  routes.beginTcpOff();
  view = view.copyWith({.progress = RestrictedProgress{"Bucharest", 443, false}});
  // After a connect the two modes part: the route choice is back to normal for the next attempt,
  // while the view goes on showing the restricted mode the connection was made in. The progress
  // goes either way.
  routes.end(true);
  EXPECT_EQ(routes.mode(), ConnectMode::normal);
  EXPECT_FALSE(routes.tcpOffRoute());
  EXPECT_EQ(view.mode, ConnectMode::restricted);
  EXPECT_FALSE(view.progress);

  routes.begin(ConnectMode::restricted, std::nullopt);
  routes.end(false);
  EXPECT_EQ(view.mode, ConnectMode::normal);

  // Nothing shown to change, or no longer mounted: nothing published.
  const int before = published;
  // The view already shows the normal mode here, so this end publishes nothing. The begin after it
  // publishes once, and the end after unmounting still resets the mode but publishes nothing,
  // which makes before + 1.
  routes.end(false);
  routes.begin(ConnectMode::restricted, std::nullopt);
  mounted = false;
  routes.end(false);
  EXPECT_EQ(published, before + 1) << "only the begin";
  EXPECT_EQ(routes.mode(), ConnectMode::normal);
}

// The two resets are near opposites: `forget` drops the stages and the network id but keeps the
// mode and the offer, while `startConnect` drops the mode and the offer but keeps the stages and
// the network id. Both drop the remembered route and its tried mark.
TEST_F(RouteChoiceTest, ForgettingKeepsTheModeAndTheOfferAndANewConnectKeepsTheStages) {
  routes.begin(ConnectMode::restricted, std::nullopt);
  walkedFar();
  routes.makeOffer(RestrictedOffer{}, std::nullopt);
  routes.forget();
  EXPECT_EQ(routes.mode(), ConnectMode::restricted);
  EXPECT_TRUE(routes.offer());
  EXPECT_FALSE(routes.rememberedRoute() || routes.networkId() || routes.rememberedTried());
  EXPECT_EQ(routes.failures(), 0);
  EXPECT_FALSE(routes.cdnTried() || routes.fullPassDone() || routes.transportsTried());

  // The stages are walked again because `forget` cleared them. The offer made earlier still
  // stands, so its absence below is the work of `startConnect`.
  walkedFar();
  routes.startConnect();
  EXPECT_EQ(routes.mode(), ConnectMode::normal);
  EXPECT_FALSE(routes.offer() || routes.rememberedRoute() || routes.rememberedTried());
  EXPECT_TRUE(routes.networkId());
  EXPECT_TRUE(routes.cdnTried()) << "the next begin starts the stages anew";
}

TEST_F(RouteChoiceTest, CertificateOnlyWhenEveryFailureWasTls) {
  EXPECT_FALSE(routes.certificateOnly());
  routes.countFailure(true);
  EXPECT_TRUE(routes.certificateOnly());
  routes.countFailure(false);
  EXPECT_FALSE(routes.certificateOnly());
  routes.countFailure(true);
  // One other failure settles it until the count is reset: after TLS, other, TLS the answer stays
  // false, so looking at the latest failure alone would be wrong.
  EXPECT_FALSE(routes.certificateOnly());
}

TEST_F(RouteChoiceTest, OnlyARememberedCdnRouteWithAHostNamesACdnRoute) {
  RestrictedRoute route;
  route.serverId = "buc-1";
  route.transport = "cdnws";
  route.port = 8443;
  // The transport and the port are already in place, so the missing host is all that keeps this
  // from being a CDN route. Remembering the route again with a host replaces the first one, and
  // its port 8443 is carried over.
  routes.useRemembered(route);
  EXPECT_FALSE(routes.rememberedCdnRoute()) << "no host";
  route.cdnHost = "lane.example.net";
  routes.useRemembered(route);
  ASSERT_TRUE(routes.rememberedCdnRoute());
  EXPECT_EQ(routes.rememberedCdnRoute()->port, 8443);
  routes.dropRemembered();
  EXPECT_FALSE(routes.rememberedCdnRoute());
}

}  // namespace
}  // namespace qb::app::testing
