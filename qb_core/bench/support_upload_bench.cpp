// A 16 MiB diagnostics upload to the HTTPS stand-in on loopback, through the
// account write client, beside `curl -F` of the same file to the same
// stand-in. The stand-in runs on a thread of its own and counts the body
// without keeping it. Counters: cpu_s, the CPU seconds of the uploading side
// alone (the client's thread; curl's process); rss_growth_MiB, how far the
// whole process's resident memory rose above where it stood when the upload
// began (the body is streamed, so this stays near one chunk and the TLS
// buffers); for curl, curl_maxrss_MiB, its own peak.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qb_core/account/account_write_api.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/test_ca.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kPackageBytes = 16u << 20;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Starts the peak resident size afresh from the present one.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stand-in on its own loop and thread, with the package as a file for curl.
struct UploadBench {
  qb::testing::TestCa ca;
  qb::testing::TempDir dir{"qb-upload-bench"};
  std::string caFile = dir.path() + "/ca.pem";
  std::string packageFile = dir.path() + "/diag.zip";
  qb::SupportZipBytes package;
  asio::io_context serverIo;
  std::unique_ptr<qb::testing::HttpsStandIn> service;
  std::thread serverThread;
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(serverIo);

  UploadBench() {
    std::mt19937_64 gen(51);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kPackageBytes);
    for (std::size_t i = 0; i < kPackageBytes; i += 8) {
      const std::uint64_t w = gen();
      std::memcpy(bytes->data() + i, &w, 8);
    }
    package = bytes;
    std::ofstream(packageFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    std::ofstream(caFile) << ca.caPem();
    qb::testing::HttpsStandInOptions options;
    options.bodyLimit = 64u << 20;
    options.keepBodies = false;
    service = std::make_unique<qb::testing::HttpsStandIn>(
        serverIo, ca,
        [](const qb::testing::CapturedRequest&) {
          return qb::testing::HttpsStandIn::answer(200, "OK", R"({"type":"ok","id":"QB-BENCH51"})");
        },
        options);
    serverThread = std::thread([this] { serverIo.run(); });
  }
  ~UploadBench() {
    keep.reset();
    serverIo.stop();
    serverThread.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(service->port()); }
};

UploadBench& bench() {
  static UploadBench b;
  return b;
}

qb::SupportUploadRequest benchRequest(const qb::SupportZipBytes& zip) {
  qb::SupportUploadRequest r;
  r.uploadId = "6f1c2a4e-9b7d-4c3e-8a21-0f5e6d7c8b9a";
  r.consentVersion = "2026-01";
  r.note = "benchmark";
  r.lang = "en";
  r.os = "linux";
  r.dist = "website";
  r.variant = "linux";
  r.version = "6.2.2";
  r.build = "102";
  r.zip = zip;
  return r;
}

bool uploadOnce(UploadBench& b) {
  asio::io_context io;
  auto pem = b.ca.caPem();
  qb::AccountWriteApiOptions options;
  options.base = b.origin() + "/api/app/";
  options.clientFactory = [pem](asio::any_io_executor ex) {
    return std::make_unique<qb::HttpClient>(ex, qb::HttpClientOptions{{pem}});
  };
  qb::HttpAccountWriteApi api(qb::DeviceInfo{}, options);
  auto op = api.diagnosticsUpload(qb::Credentials{"ana", "secret"}, benchRequest(b.package), std::nullopt, {},
                                  std::nullopt);
  auto r = qb::testing::runFor(io, std::move(op), 120s);
  return std::holds_alternative<qb::WriteOk<qb::SupportUploadReceipt>>(r);
}

void BM_SupportUpload16MiB(benchmark::State& state) {
  auto& b = bench();
  if (!uploadOnce(b)) {  // warm: the first TLS context and allocator growth are not the upload's
    state.SkipWithError("upload failed");
    return;
  }
  double cpu = 0;
  long growthKib = 0;
  for (auto _ : state) {
    const long before = statusKib("VmRSS");
    resetPeakRss();
    const double c0 = threadCpuSeconds();
    if (!uploadOnce(b)) {
      state.SkipWithError("upload failed");
      return;
    }
    cpu += threadCpuSeconds() - c0;
    growthKib = std::max(growthKib, statusKib("VmHWM") - before);
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["rss_growth_MiB"] = static_cast<double>(growthKib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_SupportUpload16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlUpload16MiB(benchmark::State& state) {
  auto& b = bench();
  const std::string url = b.origin() + "/api/app/diagnostics/upload";
  const std::string file = "package=@" + b.packageFile + ";type=application/zip;filename=diag.zip";
  std::vector<std::string> args = {"curl", "-sS",       "-o", "/dev/null", "--cacert", b.caFile,
                                   "-H",   "Expect:",   "-F", "user=ana",  "-F",       "parola=secret",
                                   "-F",   "consent=1", "-F", file,        url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double cpu = 0;
  long maxRssKib = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl did not start");
      return;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    maxRssKib = std::max(maxRssKib, usage.ru_maxrss);
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["curl_maxrss_MiB"] = static_cast<double>(maxRssKib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_CurlUpload16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
