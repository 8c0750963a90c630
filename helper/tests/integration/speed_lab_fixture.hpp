#pragma once

// The lab of the speed tests, in two network namespaces that each test makes
// and removes:
//
//   client 192.0.2.1 ===veth=== 192.0.2.2 points (+ dummy 198.18.0.1)
//
// nginx serves the LibreSpeed-style point on 192.0.2.2:8443 and the node
// point on 198.18.0.1:9443 (a dummy link, or loopback) with certificates
// from the test's own CA; the project's HTTPS stand-in plays busy and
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
#include <string>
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
    conf << "user root;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
         << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d
         << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  client_max_body_size 0;\n  ssl_certificate "
         << ca.serverCertFile() << ";\n  ssl_certificate_key " << ca.serverKeyFile() << ";\n"
         << "  server {\n    listen 192.0.2.2:8443 ssl;\n"
         << "    location = /garbage { default_type application/octet-stream; alias " << d << "/blob; }\n"
         << "    location = /empty { return 200 ''; }\n  }\n";
    if (withNode)
      conf << "  server {\n    listen 198.18.0.1:9443 ssl;\n"
           << (exactSizes.empty()
                   ? "    location = /__down { default_type application/octet-stream; alias " + d +
                         "/blob; }\n"
                   : "    location = /__down { rewrite ^ /sized/$arg_bytes last; }\n"
                     "    location /sized/ { internal; default_type application/octet-stream; alias " +
                         d + "/sized/; }\n")
           // In the exact mode the upload is answered only once its whole body
           // came in (the proxy reads it first), as a real point does; a bare
           // return answers at the head, before the bytes crossed the link.
           << (exactSizes.empty() ? "    location = /__up { return 200 ''; }\n  }\n"
                                  : "    location = /__up { client_body_buffer_size 1m;"
                                    " proxy_pass http://127.0.0.1:9080/; }\n  }\n"
                                    "  server {\n    listen 127.0.0.1:9080;\n"
                                    "    location / { return 200 ''; }\n  }\n");
    conf << "}\n";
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
