#pragma once

// Three network namespaces in a line, made and removed by each test:
//
//   client 198.51.100.1 --- 198.51.100.2 router 203.0.113.1 === 203.0.113.2 target
//
// The router forwards between its two links; each link's MTU is the
// test's, so that don't-fragment traffic meets a smaller link on its way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/tests/integration/namespace_support.hpp"

namespace qb::helper::testing {

class RoutedChainTest : public ::testing::Test {
 protected:
  // `tag` (two letters) keeps this test's namespace and link names apart
  // from other tests'; no MTU leaves the link's default.
  RoutedChainTest(std::string tag, std::optional<int> clientMtu, std::optional<int> targetMtu)
      : _tag(std::move(tag)), _clientMtu(clientMtu), _targetMtu(targetMtu) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (sh("command -v ip") != 0) GTEST_SKIP() << "needs iproute2";
    const std::string id = std::to_string(::getpid() % 100000);
    client = "qb" + _tag + "C" + id;
    router = "qb" + _tag + "R" + id;
    target = "qb" + _tag + "T" + id;
    made = true;
    const std::string q = "q" + _tag;
    const std::string cr = q + "c" + id, rc = q + "rc" + id, rt = q + "rt" + id, tr = q + "t" + id;
    auto up = [](const std::optional<int>& mtu) {
      return mtu ? " mtu " + std::to_string(*mtu) + " up" : " up";
    };
    const std::vector<std::string> steps = {
        "ip netns add " + client,
        "ip netns add " + router,
        "ip netns add " + target,
        "ip link add " + cr + " netns " + client + " type veth peer name " + rc + " netns " + router,
        "ip link add " + rt + " netns " + router + " type veth peer name " + tr + " netns " + target,
        "ip -n " + client + " link set lo up",
        "ip -n " + client + " addr add 198.51.100.1/24 dev " + cr,
        "ip -n " + client + " link set " + cr + up(_clientMtu),
        "ip -n " + router + " addr add 198.51.100.2/24 dev " + rc,
        "ip -n " + router + " link set " + rc + up(_clientMtu),
        "ip -n " + router + " addr add 203.0.113.1/24 dev " + rt,
        "ip -n " + router + " link set " + rt + up(_targetMtu),
        "ip -n " + target + " addr add 203.0.113.2/24 dev " + tr,
        "ip -n " + target + " link set " + tr + up(_targetMtu),
        "ip -n " + client + " route add 203.0.113.0/24 via 198.51.100.2",
        "ip -n " + target + " route add 198.51.100.0/24 via 203.0.113.1",
        "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const auto& step : steps) ASSERT_EQ(sh(step), 0) << step;
  }

  void TearDown() override {
    if (!made) return;
    // Removing a namespace removes its veth ends and rules with it.
    for (const auto& ns : {client, router, target}) sh("ip netns del " + ns);
  }

  std::string client, router, target;
  bool made = false;

 private:
  std::string _tag;
  std::optional<int> _clientMtu, _targetMtu;
};

}  // namespace qb::helper::testing
