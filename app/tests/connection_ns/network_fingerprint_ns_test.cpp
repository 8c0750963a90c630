// The controller's network fingerprint over the host's own providers, in a
// network namespace that each test makes and removes: the interface names
// come from veths renamed to a Wi-Fi and a point-to-point name beside a
// container bridge and a tunnel, and the public address from a local trace
// stand-in over TLS.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/connection/connection_controller.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/tests/connection/controller_test_view.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::app::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using helper::testing::Netns;
using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;

class FingerprintNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ns.emplace(helper::testing::runPrefix("qbfp"));
    // Veth pairs made under their own names, then renamed as the links of a
    // laptop on Wi-Fi with a point-to-point link, and as a container bridge
    // and a tunnel, which the fingerprint passes over.
    const std::pair<const char*, const char*> renamed[] = {{"wlan0", "ppp0"}, {"docker0", "tun0"}};
    for (const auto& [a, b] : renamed) {
      ns->ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
      ns->ip({"link", "set", "veth0", "name", a});
      ns->ip({"link", "set", "veth1", "name", b});
    }
    const std::pair<const char*, const char*> addresses[] = {{"wlan0", "192.0.2.10/24"},
                                                             {"ppp0", "198.51.100.2/24"},
                                                             {"docker0", "172.17.0.1/16"},
                                                             {"tun0", "10.8.0.2/24"}};
    for (const auto& [link, address] : addresses) {
      ns->ip({"addr", "add", address, "dev", link});
      ns->ip({"link", "set", link, "up"});
    }
  }
  std::optional<Netns> ns;
};

struct Outcome {
  NetworkFingerprint first;
  NetworkFingerprint second;
  std::size_t requests = 0;
  std::vector<std::string> keys;
};

// Two calls of the controller's fingerprint through the host's providers,
// the trace stand-in answering `body`.
Outcome twoLookups(const std::string& body) {
  static const qb::testing::TestCa ca;
  asio::io_context io;
  HttpsStandIn trace(io, ca,
                     [body](const CapturedRequest&) { return HttpsStandIn::answer(200, "OK", body); });
  BuildSettings s = buildSettings();
  s.traceUri = trace.origin() + "/cdn-cgi/trace";
  BuildSettingsOverride settings(std::move(s));
  auto store = std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  ConnectionDeps deps = makeConnectionDeps(
      io.get_executor(), {store, std::make_shared<ScriptedEngine>(io.get_executor()), false, DeviceInfo{}},
      std::make_shared<MemorySecureStore>(), std::make_shared<qb::testing::RecordingAppLog>(), nullptr);
  deps.fingerprints = hostFingerprintProviders([pem = ca.caPem()](asio::any_io_executor ex) {
    return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
  });
  ConnectionController controller(deps);
  controller.build();
  Outcome out;
  const auto first = partsOf(controller).fingerprintCache.fingerprint(std::nullopt);
  const auto second = partsOf(controller).fingerprintCache.fingerprint(std::nullopt);
  const qb::testing::RunOptions real{std::chrono::milliseconds(200)};
  out.first = qb::testing::runFor(io, first.wait(), 10s, real);
  out.second = qb::testing::runFor(io, second.wait(), 10s, real);
  out.requests = trace.requests().size();
  out.keys = partsOf(controller).fingerprintCache.cachedKeys();
  EXPECT_EQ(partsOf(controller).fingerprintCache.lookupsInFlight(), 0u);
  controller.tearDown();
  return out;
}

TEST_F(FingerprintNamespace, RenamedLinksAndTheTraceMakeTheNetwork) {
  struct Case {
    std::string body;
    std::string id;
  } cases[] = {
      {"fl=1\nip=203.0.113.77\nts=2\n", "wifi|203.0.113.0/24|direct"},
      {"ip=2001:db8:42:7::5\n", "wifi|2001:db8:42::/48|direct"},
  };
  for (const auto& c : cases) {
    helper::testing::inNamespace(*ns, [&c] {
      const Outcome out = twoLookups(c.body);
      EXPECT_EQ(out.first.id(), c.id);
      EXPECT_EQ(out.second, out.first);
      // Two calls, one lookup, stored under the links that are real ones:
      // the point-to-point link counts for the key but not for the transport.
      EXPECT_EQ(out.requests, 1u);
      EXPECT_EQ(out.keys, std::vector<std::string>{"ppp0,wlan0|direct"});
    });
  }
}

}  // namespace
}  // namespace qb::app::testing
