// One whole desktop proxy discovery, wall time, on two desktops: one where
// every source has something (proxy variables, GNOME through the real
// gsettings in a private keyfile, kioslaverc, a resolver file, a Firefox
// profile with a PAC script, a Chrome policy) and one where no source has
// anything. Candidates point at loopback ports only: one proxy of the
// benchmark that refuses with 403 and closed ports, so every candidate is
// validated for real and nothing leaves the machine. The resolver file names
// no search domain, since WPAD names would need DNS; the namespace test
// times WPAD fetches.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/proxy/linux_proxy_sources.hpp"
#include "qb_core/proxy/proxy_discovery.hpp"
#include "qb_core/proxy/proxy_validator.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

void putFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

asio::awaitable<void> answerWith(tcp::socket sock, std::string answer) {
  std::string head;
  char b[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(b, n);
  }
  co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

std::string okBody(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void runDiscovery(benchmark::State& state, bool everySource) {
  asio::io_context io;
  qb::testing::TempDir dir("qb-proxy-bench");
  std::string root = dir.path() + "/root";
  fs::create_directories(root);
  qb::testing::LoopbackServer refusing(
      io, [](tcp::socket s) { return answerWith(std::move(s), "HTTP/1.1 403 Forbidden\r\n\r\n"); });
  std::string p = std::to_string(refusing.port());
  qb::testing::LoopbackServer pac(io, [p](tcp::socket s) {
    return answerWith(std::move(s), okBody("PROXY 127.0.0.1:" + p + "; PROXY 127.0.0.1:9; DIRECT"));
  });
  std::string pacUrl = "http://127.0.0.1:" + std::to_string(pac.port()) + "/proxy.pac";

  qb::ProgramCallOptions run;
  run.environment = std::map<std::string, std::string>{{"HOME", dir.path() + "/gs"},
                                                       {"XDG_CONFIG_HOME", dir.path() + "/gs/config"},
                                                       {"XDG_DATA_DIRS", "/usr/share"},
                                                       {"GSETTINGS_BACKEND", "keyfile"}};
  if (!everySource) run.searchPath = {dir.path() + "/no-programs"};
  auto gsettings = qb::programCall(std::make_shared<qb::SystemCommandRunner>(), "gsettings", run);
  qb::ProxyEnvironment env{{"HOME", "/home/u"}};
  if (everySource) {
    env["http_proxy"] = "http://127.0.0.1:1";
    auto set = [&](std::string schema, std::string key, std::string value) {
      std::vector<std::string> args{"set", std::move(schema), std::move(key), std::move(value)};
      qb::testing::runFor(io, gsettings(args, 5s), 10s);
    };
    set("org.gnome.system.proxy", "mode", "manual");
    set("org.gnome.system.proxy.http", "host", "127.0.0.1");
    set("org.gnome.system.proxy.http", "port", "2");
    putFile(root + "/home/u/.config/kioslaverc",
            "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pacUrl + "\n");
    putFile(root + "/etc/resolv.conf", "nameserver 127.0.0.1\n");
    putFile(root + "/home/u/.mozilla/firefox/a.default/prefs.js",
            "user_pref(\"network.proxy.type\", 2);\nuser_pref(\"network.proxy.autoconfig_url\", \"" + pacUrl +
                "\");\n");
    putFile(root + "/etc/opt/chrome/policies/managed/proxy.json",
            R"({"ProxySettings": {"ProxyMode": "fixed_servers", "ProxyServer": "127.0.0.1:3"}})");
  }
  qb::HostAccessOptions options;
  options.root = root;
  options.environment = env;
  options.gsettings = gsettings;
  qb::LinuxProxySources sources(std::make_shared<const qb::HostAccess>(options));

  std::size_t tried = 0, skipped = 0;
  for (auto _ : state) {
    auto outcome = qb::testing::runFor(
        io, qb::discoverProxy(sources.stage1("https://vpn/"), sources.stage2(), qb::validateProxy), 60s);
    tried = outcome.tried.size();
    skipped = outcome.skipped.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["tried"] = static_cast<double>(tried);
  state.counters["skipped"] = static_cast<double>(skipped);
}

void BM_ProxyDiscoveryEverySource(benchmark::State& state) { runDiscovery(state, true); }
void BM_ProxyDiscoveryNoSource(benchmark::State& state) { runDiscovery(state, false); }

BENCHMARK(BM_ProxyDiscoveryEverySource)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProxyDiscoveryNoSource)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
