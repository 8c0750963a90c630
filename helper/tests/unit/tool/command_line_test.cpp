#include "helper/tool/command_line.hpp"

#include <gtest/gtest.h>

#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {
namespace {

// A compact text of the scanned options, so a table row reads in one line.
std::string scannedText(const ConnectOptions& o) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("-"); };
  std::string t = "server=" + opt(o.server) + (o.serverNamed ? " named" : "") + " proxy=" + opt(o.proxy);
  t += " tuning=" + opt(o.tuning) + " transports=" + opt(o.transports) + " rudp=" + opt(o.rudpPorts);
  t += " budget=" + opt(o.passBudget) + " sizes=" + opt(o.sizes);
  t += " entries=" + (o.entries ? opt(o.entriesValue) : std::string("no"));
  if (o.cdn) t += " cdn";
  if (o.killSwitch) t += " ks";
  if (o.publicDns) t += " dns";
  return t;
}

TEST(QbctlCommandLine, OptionsAreFoundAtTheirFirstOccurrenceAndTakeTheNextArgumentWhateverItIs) {
  const std::string none = " proxy=- tuning=- transports=- rudp=- budget=- sizes=-";
  struct Case {
    Args args;
    std::string expected;
  } cases[] = {
      {{"connect"}, "server=-" + none + " entries=no"},
      {{"connect", "--server", "buc-2"}, "server='buc-2' named" + none + " entries=no"},
      // Last: not given, but named (a CDN lane is still kept to the server).
      {{"connect", "--cdn", "--server"}, "server=- named" + none + " entries=no cdn"},
      // The first occurrence wins; the value may look like an option.
      {{"connect", "--server", "buc-2", "--server", "buc-1"}, "server='buc-2' named" + none + " entries=no"},
      {{"connect", "--proxy", "--kill-switch"},
       "server=- proxy='--kill-switch' tuning=- transports=- rudp=- budget=- sizes=- entries=no ks"},
      // Flags count wherever they stand, also as another option's value.
      {{"connect", "--public-dns", "--sizes", "--cdn"},
       "server=- proxy=- tuning=- transports=- rudp=- budget=- sizes='--cdn' entries=no cdn dns"},
      {{"connect", "--entries"}, "server=-" + none + " entries=-"},
      {{"connect", "--entries", "buc-1=192.0.2.7"}, "server=-" + none + " entries='buc-1=192.0.2.7'"},
      {{"connect", "--tuning", "a=1", "--transports", "tcp,dns", "--rudp-ports", "53", "--pass-budget", "30"},
       "server=- proxy=- tuning='a=1' transports='tcp,dns' rudp='53' budget='30' sizes=- entries=no"},
  };
  for (const auto& c : cases) EXPECT_EQ(scannedText(scanConnectOptions(c.args)), c.expected) << c.args.size();
}

TEST(QbctlCommandLine, IntegersAreDecimalWithAnOptionalSignAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"60", 60},
      {"-7", -7},
      {"+4", 4},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"ten", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readInteger(c.text), c.expected) << "'" << c.text << "'";
}

TEST(QbctlCommandLine, TuningItemsBecomeFlagsIntegersOrTexts) {
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"maxConnections=4,udpAcceleration=false,x", R"({"maxConnections":4,"udpAcceleration":false})"},
      // A later key replaces an earlier one where it stood.
      {"mtu=1400,qos=true,mtu=1300", R"({"mtu":1300,"qos":true})"},
      // Only the first "=" splits; "True" is no flag; an empty key is a key.
      {"name=a=b,half=True,=3,n=-2", R"({"name":"a=b","half":"True","":3,"n":-2})"},
      {"", "{}"},
      {",,", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(parseTuningArg(c.value)), c.expected) << c.value;
}

TEST(QbctlCommandLine, CommaListsKeepEmptyPieces) {
  EXPECT_EQ(splitAtCommas("tcp,dns"), (std::vector<std::string>{"tcp", "dns"}));
  EXPECT_EQ(splitAtCommas(""), (std::vector<std::string>{""}));
  EXPECT_EQ(splitAtCommas("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

}  // namespace
}  // namespace qb::helper::qbctl
