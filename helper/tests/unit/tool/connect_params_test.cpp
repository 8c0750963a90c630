/*
 * Checks how connect options and credentials become the request map sent to the helper, and which
 * bad values are refused. Arguments are scanned, read into parameters and built into a map, which
 * is then written as JSON and compared as text. That makes key order part of the expectation,
 * along with the values. The server names, ports and DNS addresses come from test settings that
 * the fixture installs.
 */
#include "helper/tool/connect_params.hpp"

#include <gtest/gtest.h>

#include "helper/tests/unit/tool/qbctl_test_settings.hpp"
#include "helper/tool/tool_failure.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {
namespace {

class QbctlConnectParamsTest : public ::testing::Test {
 protected:
  // Held as a member so that the override is in place for the whole test body; the expected hosts
  // and the known server ids depend on it.
  BuildSettingsOverride _settings{qbctlTestSettings()};
  // User and password are filled in, while the proxy pair is empty and therefore appears as null
  // in the maps.
  ConnectCredentials _credentials{"u", "pw", "", ""};

  // Runs the whole chain from arguments to JSON text. The credentials go in twice, once for
  // reading the parameters and once for building the map, so a test that changes them must do so
  // before calling this.
  std::string mapText(const Args& args, const std::optional<CdnLane>& lane = std::nullopt) {
    return json::write(
        connectMap(readConnectParams(scanConnectOptions(args), _credentials), _credentials, lane));
  }
};

// The endpoint maps of one server: its host, its id under the alternate domain.
std::string qbctlNameEndpoints(const std::string& id, const std::string& host) {
  // The two endpoints differ only in what is dialled: first the host itself, then the id under the
  // alternate domain. The TLS name stays the host in both, so buc-1 dials buc-1.alt.test but still
  // expects one.vpn.test.
  return R"({"serverId":")" + id + R"(","dial":")" + host + R"(","tlsName":")" + host +
         R"(","port":443,"kind":"directName"},{"serverId":")" + id + R"(","dial":")" + id +
         R"(.alt.test","tlsName":")" + host + R"(","port":443,"kind":"directName"})";
}

TEST_F(QbctlConnectParamsTest, TheRequestMapKeepsTheHelpersKeyOrderWithTheTestOptionsAfterIt) {
  const std::string base = kQbctlBaseKeys;
  // Naming the second server swaps the pair: it becomes the primary and the default server becomes
  // the fallback, with all other keys unchanged.
  const std::string swapped =
      R"("primaryHost":"two.vpn.test","primaryPort":443,"fallbackHost":"one.vpn.test","fallbackPort":443,)"
      R"("username":"u","password":"pw","hub":"Quillbarrow","proxyHost":null,"proxyPort":null,)"
      R"("proxyUser":null,"proxyPass":null,"killSwitch":false,"dnsOverride":null)";
  const std::string four =
      qbctlNameEndpoints("buc-1", "one.vpn.test") + "," + qbctlNameEndpoints("buc-2", "two.vpn.test");
  // Keys for test options appear only when their option was given, hence the bare base map in the
  // first row. For the sizes option the match is exact: "manual" turns tuningAuto off, while
  // "Manual" leaves it on. The last row also shows that blanks around the proxy value are trimmed.
  struct Case {
    Args args;
    std::string expected;
  } cases[] = {
      {{"connect"}, "{" + base + "}"},
      {{"connect", "--server", "buc-2"}, "{" + swapped + "}"},
      // As the last argument the option is not given: the default server.
      {{"connect", "--server"}, "{" + base + "}"},
      // Four endpoints, two name endpoints per server, primary first.
      {{"connect", "--server", "buc-2", "--entries"},
       "{" + swapped + R"(,"endpoints":[)" + qbctlNameEndpoints("buc-2", "two.vpn.test") + "," +
           qbctlNameEndpoints("buc-1", "one.vpn.test") + "]}"},
      // An address for buc-1 adds one address endpoint after its two; items
      // without "=" are skipped and a later item for the same id wins.
      {{"connect", "--entries", "buc-1=192.0.2.9,junk,buc-1=192.0.2.7"},
       "{" + base + R"(,"endpoints":[)" + qbctlNameEndpoints("buc-1", "one.vpn.test") +
           R"(,{"serverId":"buc-1","dial":"192.0.2.7","tlsName":"one.vpn.test","port":443,"kind":"directIp"},)" +
           qbctlNameEndpoints("buc-2", "two.vpn.test") + "]}"},
      {{"connect", "--tuning", "maxConnections=4,udpAcceleration=false,x"},
       "{" + base + R"(,"tuning":{"maxConnections":4,"udpAcceleration":false}})"},
      {{"connect", "--sizes", "manual"}, "{" + base + R"(,"sizeSeeds":{},"tuningAuto":false})"},
      {{"connect", "--sizes", "Manual"}, "{" + base + R"(,"sizeSeeds":{},"tuningAuto":true})"},
      // Every option at once, given in another order than the map's.
      {{"connect", "--sizes", "auto", "--pass-budget", "45", "--entries", "--rudp-ports", "1194,53",
        "--transports", "tcp,rudp.dns", "--tuning", "mtu=1300", "--public-dns", "--kill-switch", "--proxy",
        " proxy.test:3128 "},
       R"({"primaryHost":"one.vpn.test","primaryPort":443,"fallbackHost":"two.vpn.test","fallbackPort":443,)"
       R"("username":"u","password":"pw","hub":"Quillbarrow","proxyHost":"proxy.test","proxyPort":3128,)"
       R"("proxyUser":null,"proxyPass":null,"killSwitch":true,"dnsOverride":["192.0.2.53","192.0.2.54"],)"
       R"("tuning":{"mtu":1300},"restricted":true,"transports":["tcp","rudp.dns"],"rudpPorts":[1194,53],)"
       R"("endpoints":[)" +
           four + R"(],"passBudgetSec":45,"sizeSeeds":{},"tuningAuto":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapText(c.args), c.expected) << c.args.back();
}

TEST_F(QbctlConnectParamsTest, ProxyCredentialsComeFromTheEnvironmentAndEmptyOnesCountAsNone) {
  _credentials.proxyUser = "pu";
  _credentials.proxyPassword = "ppw";
  // The address contains colons itself, so the port must be taken from behind the closing bracket;
  // the brackets stay part of the host.
  auto text = mapText({"connect", "--proxy", "[2001:db8::1]:8080"});
  EXPECT_NE(text.find(R"("proxyHost":"[2001:db8::1]","proxyPort":8080,"proxyUser":"pu","proxyPass":"ppw")"),
            std::string::npos)
      << text;
  // User and password are judged separately: an empty user becomes null while the password is
  // still passed on.
  _credentials.proxyUser = "";
  text = mapText({"connect", "--proxy", "proxy.test:3128"});
  EXPECT_NE(text.find(R"("proxyUser":null,"proxyPass":"ppw")"), std::string::npos) << text;
}

TEST_F(QbctlConnectParamsTest, WithACdnLaneThePrimaryIsItsOwnFallbackAndTheLaneFollowsTheTransport) {
  // The lane is handed in ready-made, since the cdn flag alone does not build one here. Its two
  // unset optionals leave no key in the map.
  CdnEndpoint endpoint{"buc-2", "two.vpn.test", {"e.cdn.test"}, {443}, "/lane", std::nullopt};
  CdnLane lane{{endpoint}, {"203.0.113.5"}, std::nullopt};
  EXPECT_EQ(
      mapText({"connect", "--server", "buc-2", "--cdn", "--kill-switch"}, lane),
      R"({"primaryHost":"two.vpn.test","primaryPort":443,"fallbackHost":"two.vpn.test","fallbackPort":443,)"
      R"("username":"u","password":"pw","hub":"Quillbarrow","proxyHost":null,"proxyPort":null,)"
      R"("proxyUser":null,"proxyPass":null,"killSwitch":true,"dnsOverride":null,"transport":"cdnws",)"
      R"("cdnEndpoints":[{"serverId":"buc-2","tlsName":"two.vpn.test","hosts":["e.cdn.test"],"ports":[443],)"
      R"("path":"/lane"}],"cdnEdgeIps":["203.0.113.5"]})");
}

// The rows include values that only look odd after scanning: "--cdn" is taken as the server id,
// and the empty piece in "1194,,53" leaves nothing after the colon of its message. Port 65536 is
// one above the highest valid port.
TEST_F(QbctlConnectParamsTest, BadValuesAreUsageFaultsThatNameTheirOption) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"connect", "--server", "buc-3"}, "--server: unknown server id buc-3 (known: buc-1, buc-2)"},
      {{"connect", "--server", "--cdn"}, "--server: unknown server id --cdn (known: buc-1, buc-2)"},
      {{"connect", "--pass-budget", "soon"}, "--pass-budget: not an integer: soon"},
      {{"connect", "--rudp-ports", "1194,,53"}, "--rudp-ports: not an integer: "},
      {{"connect", "--rudp-ports", "1194,5x"}, "--rudp-ports: not an integer: 5x"},
      {{"connect", "--proxy", "proxy.test"}, "--proxy: Expected host:port: proxy.test"},
      {{"connect", "--proxy", "--kill-switch"}, "--proxy: Expected host:port: --kill-switch"},
      {{"connect", "--proxy", "proxy.test:65536"}, "--proxy: Invalid port: proxy.test:65536"},
  };
  for (const auto& c : cases) {
    try {
      readConnectParams(scanConnectOptions(c.args), _credentials);
      // Reached only when nothing was thrown. It records a failure without ending the loop, so the
      // remaining rows are still checked.
      ADD_FAILURE() << "no fault for " << c.message;
    } catch (const ToolFailure& e) {
      EXPECT_EQ(e.code(), kExitUsage);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace qb::helper::qbctl
