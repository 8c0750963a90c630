#pragma once

// The lab of the speed tests, in two network namespaces that each test makes
// and removes:
//
//   client 192.0.2.1 ===veth=== 192.0.2.2 points (+ dummy 198.18.0.1)
//
// nginx serves the LibreSpeed-style point on 192.0.2.2:8443 and the node
// point on 198.18.0.1:9443 (a dummy link, or loopback) with certificates
// from the test's own CA, configured from the template the lab's own point
// uses (tests/rig/speed-point.nginx.conf); the project's HTTPS stand-in plays busy and
// hanging-up node points. The client's names come from a hosts file
// bind-mounted in its own mount namespace: no DNS.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::helper::testing {

inline constexpr const char* kSpeedLabNode = "buc-1.speedlab.example";
inline constexpr const char* kSpeedLabLs1 = "ls1.speedlab.example";
inline constexpr const char* kSpeedLabLs2 = "ls2.speedlab.example";
inline constexpr std::int64_t kSpeedLabBlob = 25'000'000;

inline BuildSettings speedLabBuild() {
  BuildSettings s = BuildSettings::shipped();
  s.libreSpeedHosts = {{kSpeedLabLs1, "buc-1"}, {kSpeedLabLs2, "buc-2"}, {"ls3.speedlab.example", "buc-2"}};
  s.ownDomainSuffix = ".speedlab.example";
  return s;
}

// The speed point's nginx configuration from the template the lab shares
// (tests/rig/speed-point.nginx.conf): the fields replaced, the lines of
// `section` kept ("" for none), the other sections dropped.
inline std::string speedPointConf(const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::string& section) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/tests/rig/speed-point.nginx.conf");
  if (!in) throw std::runtime_error("no speed point template");
  std::string out;
  bool keep = true;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#if ")) {
      keep = line.substr(4) == section;
      continue;
    }
    if (line == "#end") {
      keep = true;
      continue;
    }
    if (!keep) continue;
    for (const auto& [field, value] : fields)
      for (auto at = line.find(field); at != std::string::npos; at = line.find(field, at + value.size()))
        line.replace(at, field.size(), value);
    out += line + "\n";
  }
  return out;
}

class SpeedLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (sh("command -v nginx >/dev/null") != 0) GTEST_SKIP() << "needs nginx (nginx-light)";
    client = std::make_unique<Netns>(runPrefix("spc"));
    points = std::make_unique<Netns>(runPrefix("sps"));
    const std::string veth = runPrefix("spv");
    client->ip({"link", "add", veth, "type", "veth", "peer", "name", veth + "p"});
    client->ip({"link", "set", veth + "p", "netns", points->name()});
    client->ip({"addr", "add", "192.0.2.1/24", "dev", veth});
    client->ip({"link", "set", veth, "up"});
    points->ip({"addr", "add", "192.0.2.2/24", "dev", veth + "p"});
    points->ip({"link", "set", veth + "p", "up"});
    pointsLink = veth + "p";
    clientLink = veth;
    // The node's in-tunnel address on a dummy link; on a kernel without the
    // dummy driver, on the namespace's loopback.
    if (runProgram({"ip", "-n", points->name(), "link", "add", "node0", "type", "dummy"}).exitCode == 0) {
      points->ip({"addr", "add", "198.18.0.1/32", "dev", "node0"});
      points->ip({"link", "set", "node0", "up"});
    } else {
      points->ip({"addr", "add", "198.18.0.1/32", "dev", "lo"});
    }
    client->ip({"route", "add", "198.18.0.1/32", "via", "192.0.2.2"});
    std::ofstream(dir.path() + "/hosts")
        << "127.0.0.1 localhost\n192.0.2.2 " << kSpeedLabLs1 << " " << kSpeedLabLs2 << "\n";
  }

  // With `exactSizes`, the node point's download answers exactly the bytes
  // asked for, from sparse files of those sizes; otherwise the whole blob.
  void startNginx(bool withNode, std::int64_t blobBytes = kSpeedLabBlob,
                  const std::vector<std::int64_t>& exactSizes = {}) {
    const std::string d = dir.path();
    {
      std::ofstream blob(d + "/blob", std::ios::binary);
      blob.seekp(blobBytes - 1);
      blob.put('\0');
    }
    std::filesystem::create_directories(d + "/sized");
    for (const std::int64_t n : exactSizes) {
      std::ofstream f(d + "/sized/" + std::to_string(n), std::ios::binary);
      if (n > 0) {
        f.seekp(n - 1);
        f.put('\0');
      }
    }
    std::ofstream conf(d + "/nginx.conf");
    conf << speedPointConf({{"@DIR@", d},
                            {"@CERT@", ca.serverCertFile()},
                            {"@KEY@", ca.serverKeyFile()},
                            {"@LS_LISTEN@", "192.0.2.2:8443"},
                            {"@NODE_LISTEN@", "198.18.0.1:9443"}},
                           !withNode            ? ""
                           : exactSizes.empty() ? "node-blob"
                                                : "node-exact");
    conf.close();
    mustRun(
        {"ip", "netns", "exec", points->name(), "nginx", "-e", d + "/error.log", "-c", d + "/nginx.conf"});
  }

  HttpClientFactory trusting() {
    return [this](boost::asio::any_io_executor ex) {
      HttpClientOptions o;
      o.extraRootsPem = {ca.caPem()};
      return std::make_unique<HttpClient>(ex, o);
    };
  }

  // Runs `body` in a child inside the client namespace, with the lab's
  // hosts file and build settings.
  void asClient(const std::function<void()>& body, const ChildOptions& options = {}) {
    inNamespace(
        *client,
        [&] {
          if (::mount((dir.path() + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("hosts bind failed");
          BuildSettingsOverride settings(speedLabBuild());
          body();
        },
        options);
  }

  TempDir dir{"qb-speed-lab"};
  std::string pointsLink;
  std::string clientLink;
  qb::testing::TestCa ca{{kSpeedLabNode, kSpeedLabLs1, kSpeedLabLs2}};
  std::unique_ptr<Netns> client, points;
};

}  // namespace qb::helper::testing
