// The cost of choosing what to dial before a connect: ranking the endpoints
// of a large directory from a full per-network memory, and ordering the
// allowed ports from the stored session records.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace {

using namespace std::chrono_literals;

const qb::MemoryTime kBenchNow = *qb::parseIsoTime("2026-12-21T18:30:00Z");
const std::string kBenchNet = "wifi|203.0.113.0/24|direct";

// 16 servers with 4 endpoints each; every endpoint holds full sample lists
// (5 connect, 5 handshake, 5 round-trip times and a stall rate): 64 x 16 =
// 1,024 remembered samples, with day-band counts for every server.
struct RankingInput {
  std::vector<qb::ServerEndpoint> endpoints;
  qb::EndpointMemory memory;

  RankingInput() {
    for (int s = 0; s < 16; ++s)
      for (int e = 0; e < 4; ++e) {
        const std::string id = "srv-" + std::to_string(s);
        const std::string dial = id + "-" + std::to_string(e) + ".example.net";
        qb::ServerEndpoint ep{id, dial, dial,
                              e == 0 ? qb::EndpointKind::directIp : qb::EndpointKind::directName};
        endpoints.push_back(ep);
        qb::EndpointStat& stat = memory.stat(kBenchNet, ep);
        stat.ok = 3 + (s * 7 + e) % 11;
        stat.fail = (s + e) % 4;
        stat.lastOk = kBenchNow - std::chrono::hours(s * 5 + e);
        if (e == 3) {
          stat.lastFail = kBenchNow - 2h;
          stat.lastErrorClass = qb::ErrorClass::route;
        }
        for (int i = 0; i < 5; ++i) {
          stat.tcpMs.push_back(20 + (s * 13 + e * 7 + i * 3) % 90);
          stat.handshakeMs.push_back(150 + (s * 11 + i * 17) % 200);
          stat.rttMs.push_back(15 + (e * 19 + i * 5) % 60);
        }
        stat.stallsPh = {0.5 * (s % 3)};
        for (int b = 0; b < 6; ++b)
          memory.recordBand(kBenchNet, id, b % 3 ? qb::BandOutcome::ok : qb::BandOutcome::capacity,
                            kBenchNow - std::chrono::hours(b * 9));
      }
  }
};

void BM_RankSixtyFourEndpoints(benchmark::State& state) {
  static const RankingInput input;
  for (auto _ : state) {
    auto ranked = qb::EndpointRanker::rank(qb::ServerChoice::automatic, kBenchNet, input.memory, kBenchNow,
                                           443, input.endpoints);
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_RankSixtyFourEndpoints)->Unit(benchmark::kMicrosecond);

// The diagnostics store's full 100 records on this network, each with a
// probe of five of the 25 allowed ports.
void BM_PortOrderTwentyFivePorts(benchmark::State& state) {
  const qb::NetworkFingerprint fingerprint{qb::Transport::wifi, "203.0.113.0/24", false};
  std::vector<int> allowed;
  for (int p = 0; p < 25; ++p) allowed.push_back(p == 0 ? 443 : 1000 + p);
  qb::History history;
  for (int i = 0; i < 100; ++i) {
    qb::DiagnosticsEntry e;
    e.time = kBenchNow - std::chrono::minutes(i * 37);
    e.fingerprint = fingerprint;
    e.serverId = i % 2 ? "buc-1" : "buc-2";
    e.port = allowed[static_cast<std::size_t>(i % 25)];
    e.failed = i % 7 == 0;
    e.reconnects = i % 5 == 0 ? 2 : 0;
    e.transport = "tcp";
    for (int k = 0; k < 5; ++k) {
      const std::int64_t port = allowed[static_cast<std::size_t>((i + k * 5) % 25)];
      if ((i + k) % 6 == 0)
        e.portProbes.emplace_back(port, std::nullopt);
      else
        e.portProbes.emplace_back(port, std::chrono::milliseconds(20 + (i * 3 + k) % 80));
    }
    history.push_back(std::move(e));
  }
  const std::optional<std::string> server = "buc-1";
  for (auto _ : state) {
    auto order = qb::AutoTuner::portOrder(fingerprint, history, kBenchNow, allowed, server);
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_PortOrderTwentyFivePorts)->Unit(benchmark::kMicrosecond);

}  // namespace
