// Throughput of the helper's log path: every log line goes through redact,
// scrubNetworkIdentity and redactForLog. Lines are typical helper lines of
// about 120 bytes; the redactor holds what a connected account registers.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qb_core/util/redactor.hpp"

namespace {

// The list is built on the first call and handed out by reference, so the timed loop never pays
// for constructing the lines.
const std::vector<std::string>& sampleLines() {
  static const std::vector<std::string> lines = {
      "engine: attempt 2 of 3 to peer 1882736451 on port 443 failed: connection refused after 1500 ms "
      "(tcp.primary) [stage 1/4]",
      "softether: AccountCreate qbvpn /SERVER:peer 3391023811:443 /HUB:VPN /USERNAME:alice.w /NICNAME:VPN ok "
      "12ms [elapsed 2.1 s]",
      "engine: status connected, tunnel mtu 1400, connections 8/8 half, udp accel active, cpu 3% mem 41MB ok "
      "fine [sampler 60 s]",
      "udhcpc: lease of 10.211.4.17 obtained from 10.211.0.1, lease time 7200, router 10.211.0.1 dns "
      "10.211.0.1 ok [iface vpn_vpn]",
      "net: route add 203.0.113.9/32 via 192.168.1.1 dev wlan0 metric 50 table main proto static scope "
      "global okay [rt 28100]",
      "softether: AccountPasswordSet qbvpn /PASSWORD:Tr0ub4dor&3xyz /TYPE:standard completed in 18 ms exit "
      "code 0 [vpncmd 4.41]",
      "killswitch: rules applied in 24 ms (allow lo, vpn_vpn, 3 lanes, dhcp 67/68), block held for session 7 "
      "ok. [chain 1 of 1]",
      "engine: reconnecting in 2 s after remote_disconnect (SID-ALICE.W-[L2TP]-12 gone), attempt 1 of "
      "infinite ok [backoff 2 s]",
  };
  return lines;
}

// Two of the registered values occur in the sample lines: the password, and alice.w, which also
// appears in capitals inside the SID text. The others match nothing there, so the timing includes
// looking for absent values.
qb::Redactor connectedRedactor() {
  qb::Redactor r(qb::ShortNameCase::exact);
  r.add("Tr0ub4dor&3xyz");
  r.add("proxy-pass-77");
  r.add("proxyuser");
  r.add("5Dk2Lw9QzN4mA7pR");
  r.add("02-AC-7F-11-09-3B");
  r.addName("alice.w");
  return r;
}

void BM_RedactorLogPath(benchmark::State& state) {
  const qb::Redactor r = connectedRedactor();
  const auto& lines = sampleLines();
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The index wraps, so with eight lines the ninth pass reads the first one again and the rate
    // averages over the mix.
    const std::string& line = lines[i++ % lines.size()];
    // Runs from the inside out: redact gets the raw line, and each later step gets the text the
    // one before it returned.
    std::string out = r.redactForLog(qb::scrubNetworkIdentity(r.redact(line)));
    benchmark::DoNotOptimize(out);
    // Counts the input's length, so the byte rate doesn't shift when redaction lengthens or
    // shortens a line.
    bytes += line.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel("items/s = log lines/s");
}
BENCHMARK(BM_RedactorLogPath);

}  // namespace
