// Throughput of the support redactor on a 10 MB log, beside the log
// redactor's path over the same lines (redact, scrubNetworkIdentity,
// redactForLog, one line at a time), and the desktop app's per-line scrub
// (redactForLog, then a fresh support redactor's scrub of the line). Items
// are log lines.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "qb_core/support/support_redactor.hpp"
#include "qb_core/util/redactor.hpp"

namespace {

// Lines of the kinds a diagnostics package holds: helper and client log
// lines, dump lines, paths, store notes and plain progress lines.
const std::vector<std::string>& logLines() {
  static const std::vector<std::string> lines = {
      "2026-03-01 10:00:01.123 engine: attempt 2 of 3 to peer 1882736451 on port 443 failed: connection "
      "refused",
      "2026-03-01 10:00:01.456 softether: AccountCreate qbvpn /SERVER:vpn1.example.net:443 /HUB:VPN "
      "/USERNAME:alice.w /NICNAME:VPN ok",
      "2026-03-01 10:00:02.001 udhcpc: lease of 10.211.4.17 obtained from 10.211.0.1, lease time 7200",
      "2026-03-01 10:00:02.300 net: route add 203.0.113.9/32 via 192.168.1.1 dev wlan0 metric 50",
      "2026-03-01 10:00:02.410 softether: AccountPasswordSet qbvpn /PASSWORD:Tr0ub4dor&3xyz /TYPE:standard",
      "2026-03-01 10:00:03.000 app: settings read from /home/alice/.config/quillbarrow/settings.json",
      "2026-03-01 10:00:03.100 account: signed in as alice@example.com, plan ok, store tx=123456789",
      "ClientOsName [str] = Linux 6.1.0-18-amd64",
      "Password [str] = hunter2",
      "2026-03-01 10:00:04.000 cdn: ws_token=eyJhbGciOiJIUzI1NiJ9.e30 lane up in 240 ms, version 6.2.2.1",
      "2026-03-01 10:00:05.000 engine: status connected, tunnel mtu 1400, connections 8/8 half, udp accel",
      "2026-03-01 10:00:05.500 killswitch: rules applied in 24 ms (allow lo, vpn_vpn, 3 lanes, dhcp 67/68)",
  };
  return lines;
}

struct Log {
  std::string text;
  std::vector<std::string_view> lines;
};

const Log& tenMegabyteLog() {
  static const Log log = [] {
    Log l;
    const auto& lines = logLines();
    for (std::size_t i = 0; l.text.size() < 10 * 1000 * 1000; ++i) {
      l.text += lines[i % lines.size()];
      l.text += '\n';
    }
    std::size_t start = 0;
    for (std::size_t end; (end = l.text.find('\n', start)) != std::string::npos; start = end + 1)
      l.lines.emplace_back(std::string_view(l.text).substr(start, end - start));
    return l;
  }();
  return log;
}

qb::SupportRedactorInputs packageInputs() {
  return {.secrets = {std::string("Tr0ub4dor&3xyz"), std::string("proxy-pass-77")},
          .accountName = std::string("alice.w"),
          .proxyUser = std::string("proxyuser"),
          .homeDirs = {std::string("/home/alice")},
          .serverHosts = {std::string("vpn1.example.net"), std::string("vpn2.example.net")}};
}

void BM_SupportRedactor10MB(benchmark::State& state) {
  const Log& log = tenMegabyteLog();
  for (auto _ : state) {
    qb::SupportRedactor r(packageInputs());
    std::string out = r.scrub(log.text);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * log.lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.text.size()));
  state.SetLabel("items/s = log lines/s");
}
BENCHMARK(BM_SupportRedactor10MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LogRedactor10MB(benchmark::State& state) {
  const Log& log = tenMegabyteLog();
  qb::Redactor r;
  r.add("Tr0ub4dor&3xyz");
  r.add("proxy-pass-77");
  r.addName("alice.w");
  r.addName("proxyuser");
  for (auto _ : state) {
    std::size_t kept = 0;
    for (std::string_view line : log.lines)
      kept += r.redactForLog(qb::scrubNetworkIdentity(r.redact(line))).size();
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * log.lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.text.size()));
  state.SetLabel("items/s = log lines/s");
}
BENCHMARK(BM_LogRedactor10MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One line at a time as the app's log writes it: the log redactor, then a
// support redactor without inputs made for the line.
void BM_AppLogLine(benchmark::State& state) {
  const auto& lines = logLines();
  qb::Redactor r;
  r.add("Tr0ub4dor&3xyz");
  r.addName("alice.w");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    qb::SupportRedactor support;
    std::string out = support.scrub(r.redactForLog(line));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel("items/s = log lines/s");
}
BENCHMARK(BM_AppLogLine);

}  // namespace
