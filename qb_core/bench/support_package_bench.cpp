// Building a diagnostics package from 16 MiB of logs (four logs of 4 MiB of
// helper and client lines, so the budget cuts them too): time per package,
// and the process's peak resident memory beside what the input itself holds.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "qb_core/support/support_package.hpp"

namespace {

// The kernel keeps this figure as a high-water mark: it rises with the largest resident size so
// far and doesn't fall when memory is freed.
double packageBenchPeakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The salt picks the starting line, so salt 3 begins with the AccountPasswordSet line and the four
// logs differ. The running number keeps the lines within one log from being exact repeats.
std::vector<std::uint8_t> packageBenchLog(std::size_t size, int salt) {
  static const std::vector<std::string> lines = {
      "2026-03-01 10:00:01.123 engine: attempt 2 of 3 to peer 1882736451 on port 443 failed: connection "
      "refused",
      "2026-03-01 10:00:01.456 softether: AccountCreate qbvpn /SERVER:vpn1.example.net:443 /HUB:VPN "
      "/USERNAME:alice.w /NICNAME:VPN ok",
      "2026-03-01 10:00:02.001 udhcpc: lease of 10.211.4.17 obtained from 10.211.0.1, lease time 7200",
      "2026-03-01 10:00:02.410 softether: AccountPasswordSet qbvpn /PASSWORD:Tr0ub4dor&3xyz /TYPE:standard",
      "2026-03-01 10:00:03.000 app: settings read from /home/alice/.config/quillbarrow/settings.json",
      "2026-03-01 10:00:03.100 account: signed in as alice@example.com, plan ok, store tx=123456789",
      "2026-03-01 10:00:05.000 engine: status connected, tunnel mtu 1400, connections 8/8 half, udp accel",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += lines[(i + static_cast<std::size_t>(salt)) % lines.size()];
    text += " seq " + std::to_string(i) + "\n";
  }
  // The loop stops at or just past the size, so this trims the text to exactly that many bytes and
  // can cut the last line short.
  text.resize(size);
  return {text.begin(), text.end()};
}

void BM_PackageFrom16MiBOfLogs(benchmark::State& state) {
  qb::SupportPackageInput in;
  in.uploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  in.consentVersion = "2026-01";
  in.app = {"6.2.2", "102", "linux", "website", "website"};
  in.device = {"desktop", "box", "Debian 12", "", "en", 120};
  for (int i = 0; i < 4; ++i) {
    qb::SupportLogPart log;
    log.sourceId = "log-" + std::to_string(i);
    log.bytes = packageBenchLog(4 << 20, i);
    // Twice the 4 MiB the log holds, so its raw size stays below this cap.
    log.cap = 8 << 20;
    in.logs.push_back(std::move(log));
  }
  qb::SupportRedactorInputs inputs{.secrets = {std::string("Tr0ub4dor&3xyz")},
                                   .accountName = std::string("alice.w"),
                                   .homeDirs = {std::string("/home/alice")},
                                   .serverHosts = {std::string("vpn1.example.net")}};
  // Read after the logs exist, so the growth reported below leaves out the input and shows only
  // how far the builds push the peak beyond it.
  double before = packageBenchPeakMiB();
  qb::SupportPackager packager;
  std::size_t zipBytes = 0;
  for (auto _ : state) {
    // The factory gives out a new redactor on each call and captures inputs by reference, so
    // inputs has to outlive the build.
    auto package =
        packager.build(in, 64 << 20, [&] { return std::make_unique<qb::SupportRedactor>(inputs); });
    zipBytes = package.zip.size();
    benchmark::DoNotOptimize(package);
  }
  // The 16 MiB is four logs of 4 MiB; it must change together with the loop count or log size
  // above.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
  state.counters["zip_MiB"] = static_cast<double>(zipBytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = packageBenchPeakMiB();
  state.counters["peak_growth_MiB"] = packageBenchPeakMiB() - before;
}
// A fixed count spares the library its trial runs. Another run in the same process would start
// from a peak already raised and show too little growth.
BENCHMARK(BM_PackageFrom16MiBOfLogs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
