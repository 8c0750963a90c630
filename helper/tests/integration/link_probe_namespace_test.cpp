// The link probe against the real kernel tables of a network namespace that
// the test makes: a veth named like a wired card as the default route is
// "ethernet", and without a default route the link is "none".

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "helper/tests/integration/namespace_support.hpp"
#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/stats/link_probe.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {
namespace {

using namespace std::chrono_literals;

std::string probeHere() {
  boost::asio::io_context io;
  qb::LinkProbeOptions options;
  options.runIw = programCall(std::make_shared<SystemCommandRunner>(), "iw");
  auto answer = qb::testing::runFor(io, qb::linuxLinkProbe(std::move(options)), 20s);
  return answer ? boost::json::serialize(*answer) : "(none)";
}

TEST(LinkProbeNamespace, VethDefaultRouteIsEthernetAndNoRouteIsNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Netns ns(runPrefix("qblp"));
  ns.ip({"link", "add", "eth0", "type", "veth", "peer", "name", "qbpeer0"});
  ns.ip({"addr", "add", "10.77.0.2/24", "dev", "eth0"});
  ns.ip({"link", "set", "eth0", "up"});
  ns.ip({"link", "set", "qbpeer0", "up"});
  ns.ip({"route", "add", "default", "via", "10.77.0.1", "dev", "eth0"});

  inNamespace(ns,
              [] {
                EXPECT_EQ(probeHere(), R"({"kind":"ethernet"})");
                ipShow({"route", "del", "default"});
                EXPECT_EQ(probeHere(), R"({"kind":"none"})");
              },
              {.sysMount = "/sys", .limit = 60s});
}

}  // namespace
}  // namespace qb::helper::testing
