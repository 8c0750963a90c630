// The experiment speed test against the lab's node point (nginx), with the
// client veth's own byte counters standing in for the tunnel's, and a second
// veth pair that bypasses the counted one:
//
//   client 192.0.2.1 ===counted veth=== 192.0.2.2 points (+ 198.18.0.1)
//          192.0.3.1 ===bypass veth==== 192.0.3.2
//
// The counted link is shaped with tbf in each direction.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "helper/tests/integration/speed_lab_fixture.hpp"
#include "qb_core/experiment/speed_experiment.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
namespace asio = boost::asio;

std::int64_t readCounter(const std::string& path) {
  std::ifstream in(path);
  std::int64_t v = -1;
  in >> v;
  if (!in) throw std::runtime_error("cannot read " + path);
  return v;
}

double steadyMbps(const ThroughputWitness& w) {
  return w.steadyMs > 0 && w.steadyBytes ? static_cast<double>(*w.steadyBytes) * 8.0 / 1000.0 / w.steadyMs
                                         : 0;
}

bool hasText(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// TCP connects this network namespace has started so far.
std::int64_t tcpActiveOpens() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
      if (name == "ActiveOpens") return std::stoll(value);
  }
  throw std::runtime_error("no ActiveOpens in /proc/net/snmp");
}

class ExperimentLab : public SpeedLab {
 protected:
  void SetUp() override {
    SpeedLab::SetUp();
    if (IsSkipped()) return;
    bypass = runPrefix("spb");
    client->ip({"link", "add", bypass, "type", "veth", "peer", "name", bypass + "p"});
    client->ip({"link", "set", bypass + "p", "netns", points->name()});
    client->ip({"addr", "add", "192.0.3.1/24", "dev", bypass});
    client->ip({"link", "set", bypass, "up"});
    points->ip({"addr", "add", "192.0.3.2/24", "dev", bypass + "p"});
    points->ip({"link", "set", bypass + "p", "up"});
    // The request sizes the plans below ask for, and the node check's 0.
    startNginx(true, 1 << 20, {0, 65'536, 262'144, 2'097'152});
  }

  // tbf on the counted link: `down` on the points' side, `up` on the client's.
  void shape(const std::string& down, const std::string& up) {
    mustRun({"ip", "netns", "exec", points->name(), "tc", "qdisc", "replace", "dev", pointsLink, "root",
             "tbf", "rate", down, "burst", "64kb", "latency", "50ms"});
    mustRun({"ip", "netns", "exec", client->name(), "tc", "qdisc", "replace", "dev", clientLink, "root",
             "tbf", "rate", up, "burst", "64kb", "latency", "50ms"});
  }
  void unshape() {
    runProgram({"ip", "netns", "exec", points->name(), "tc", "qdisc", "del", "dev", pointsLink, "root"});
    runProgram({"ip", "netns", "exec", client->name(), "tc", "qdisc", "del", "dev", clientLink, "root"});
  }

  ChildOptions withSys() {
    ChildOptions o;
    o.sysMount = dir.path() + "/sys-client";
    return o;
  }

  // The counted veth's statistics as the tunnel's counters.
  ExperimentTestHooks hooks() {
    ExperimentTestHooks h;
    h.carrier = [] { return ExperimentCarrier{EffectiveDataPath::tcp, false}; };
    const std::string stats = *withSys().sysMount + "/class/net/" + clientLink + "/statistics/";
    h.counters = [stats]() -> asio::awaitable<std::optional<TunnelCounters>> {
      co_return TunnelCounters{readCounter(stats + "rx_bytes"), readCounter(stats + "tx_bytes")};
    };
    h.clientFactory = trusting();
    return h;
  }

  static ExperimentTestPlan labPlan(std::int64_t down, std::int64_t up) {
    ExperimentTestPlan p;
    p.downloadBytes = down;
    p.uploadBytes = up;
    p.maxDirectionMs = 5'000;
    return p;
  }

  std::string bypass;
};

TEST_F(ExperimentLab, ShapedLinkVerifiedBypassRefusedAbortLeavesNoSocket) {
  // 1. Through the counted link, shaped at 16 Mbit/s down and 8 up: both
  // windows measured in full, at the shaped rates, and borne out by the
  // link's counters.
  shape("16mbit", "8mbit");
  asClient(
      [&] {
        asio::io_context io;
        // Mid-download, the connections to the point: two per flow at most
        // (and the round-trip probes, at most 6). Taken when the first probe
        // has answered: probes start only in the download's steady phase,
        // however late a loaded machine lets the download begin.
        std::optional<int> connections;
        auto h = hooks();
        h.probe = [&connections](
                      const SpeedEndpoint& e) -> asio::awaitable<std::optional<std::chrono::microseconds>> {
          const auto time = co_await experimentConnectProbe(e);
          if (!connections) {
            const std::string out =
                runProgram({"ss", "-Htn", "state", "established", "dst", "198.18.0.1"}).output;
            connections = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
          }
          co_return time;
        };
        ExperimentTest t(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode), std::move(h));
        const std::int64_t opensBefore = tcpActiveOpens();
        const ExperimentTestResult r =
            qb::testing::runFor(io, t.run(labPlan(32 << 20, 16 << 20), ExperimentAbort{}), 40s);
        const std::int64_t opens = tcpActiveOpens() - opensBefore;
        for (const auto& n : r.notes) std::printf("experiment lab: %s\n", n.c_str());
        EXPECT_EQ(r.downloadFailure, std::nullopt);
        EXPECT_EQ(r.uploadFailure, std::nullopt);
        EXPECT_EQ(r.issues, std::vector<std::string>{});
        ASSERT_TRUE(r.download && r.upload);
        ASSERT_EQ(r.notes.size(), 2u);
        for (const auto& n : r.notes) {
          EXPECT_TRUE(hasText(n, "(target)")) << n;
          EXPECT_TRUE(hasText(n, ", verified")) << n;
        }
        for (const ThroughputWitness* w : {&*r.download, &*r.upload}) {
          SCOPED_TRACE(std::string(name(w->direction)));
          EXPECT_TRUE(w->tunnelVerified);
          EXPECT_FALSE(w->cutByCap);
          EXPECT_FALSE(w->errored);
          EXPECT_GE(w->steadyMs, 1'900);
          EXPECT_GE(w->rttSamples + w->rttLost, 10);
          EXPECT_LE(w->rttSamples + w->rttLost, 22);  // one probe per 100 ms tick
        }
        std::printf("experiment lab: steady %.1f Mbit/s down, %.1f up\n", steadyMbps(*r.download),
                    steadyMbps(*r.upload));
        EXPECT_GT(steadyMbps(*r.download), 0.8 * 16);
        EXPECT_LT(steadyMbps(*r.download), 1.05 * 16);
        EXPECT_GT(steadyMbps(*r.upload), 0.7 * 8);
        EXPECT_LT(steadyMbps(*r.upload), 1.1 * 8);
        EXPECT_GE(*r.downloadCharged, r.downloadBytes);
        EXPECT_GE(*r.uploadCharged, r.uploadBytes);
        ASSERT_TRUE(connections);
        EXPECT_GE(*connections, 9);
        EXPECT_LE(*connections, 16 + kExperimentMaxProbesInFlight);
        // The flows keep their connections: at most 16 per direction, beside
        // the node check's one and one per round-trip probe.
        const std::int64_t probes =
            r.download->rttSamples + r.download->rttLost + r.upload->rttSamples + r.upload->rttLost;
        std::printf("experiment lab: %d connections mid-download, %lld TCP connects, %lld of them probes\n",
                    *connections, static_cast<long long>(opens), static_cast<long long>(probes));
        EXPECT_LE(opens, 1 + 2 * 16 + probes);
      },
      withSys());

  // 2. The same point reached over the bypass: the counted link saw nothing
  // of it, so nothing is verified and the charge is what was counted.
  unshape();
  client->ip({"route", "replace", "198.18.0.1/32", "via", "192.0.3.2"});
  asClient(
      [&] {
        asio::io_context io;
        ExperimentTest t(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode), hooks());
        const ExperimentTestResult r =
            qb::testing::runFor(io, t.run(labPlan(8 << 20, 4 << 20), ExperimentAbort{}), 40s);
        ASSERT_TRUE(r.download && r.upload);
        EXPECT_FALSE(r.download->tunnelVerified);
        EXPECT_FALSE(r.upload->tunnelVerified);
        for (const auto& n : r.notes) EXPECT_TRUE(hasText(n, "not verified")) << n;
        EXPECT_EQ(r.downloadCharged, r.downloadBytes);
        EXPECT_EQ(r.uploadCharged, r.uploadBytes);
      },
      withSys());
  client->ip({"route", "replace", "198.18.0.1/32", "via", "192.0.2.2"});

  // 3. An abort while the download runs: the upload never starts, and no
  // socket of this process is left, probes included.
  shape("16mbit", "8mbit");
  asClient(
      [&] {
        asio::io_context io;
        ExperimentTest t(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode), hooks());
        ExperimentAbort abort;
        rt::Timer later(io, 1'500ms);
        later.async_wait([&](boost::system::error_code) { abort.abort(); });
        const auto started = std::chrono::steady_clock::now();
        const ExperimentTestResult r =
            qb::testing::runFor(io, t.run(labPlan(32 << 20, 16 << 20), abort), 40s);
        // Unaborted, 32 MiB at 16 Mbit/s take 16 s; closing after the abort
        // takes a sanitized build on two busy cores a few seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
        EXPECT_TRUE(r.aborted);
        EXPECT_FALSE(r.upload);
        ASSERT_EQ(r.notes.size(), 1u);
        EXPECT_TRUE(hasText(r.notes[0], "(aborted)")) << r.notes[0];
        EXPECT_EQ(r.downloadFailure, std::nullopt);
        io.run_for(50ms);  // what was already closed finishes
        const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
        const std::string sockets = runProgram({"ss", "-Htanp"}).output;
        EXPECT_FALSE(hasText(sockets, mine)) << sockets;
      },
      withSys());
}

// Not run by CI: the experiment on an unshaped veth and one shaped at
// 1 Gbit/s, its counted rate against the link's counters over the window,
// and the client's CPU seconds per GiB moved in each direction, beside curl
// on the same point: its download on one kept connection and on 8, and its
// upload (-T) of bodies the size of the experiment's largest.
class ExperimentLabBench : public ExperimentLab {
 protected:
  // CPU seconds (user and system) and wall seconds of a curl run.
  struct CurlRun {
    double wall = 0;
    double cpu = 0;
  };
  CurlRun timed(const std::string& script) {
    const Ran ran = runProgram({"/usr/bin/time", "-f", "%e %U %S", "sh", "-c", script});
    if (ran.exitCode != 0) throw std::runtime_error("curl failed: " + ran.output);
    const std::string last = ran.output.substr(ran.output.rfind('\n', ran.output.size() - 2) + 1);
    double e = 0, us = 0, sy = 0;
    std::sscanf(last.c_str(), "%lf %lf %lf", &e, &us, &sy);
    return {e, us + sy};
  }

  void curlBeside(int round) {
    const std::string caFile = dir.path() + "/ca.pem";
    std::ofstream(caFile) << ca.caPem();
    const std::string point = std::string("https://") + kSpeedLabNode + ":9443";
    const std::string curl =
        "curl -sS --fail --cacert " + caFile + " --resolve " + kSpeedLabNode + ":9443:198.18.0.1";
    // 256 requests of 2 MiB: 512 MiB down, 128 MiB up in bodies of 512 KiB.
    std::string downs, ups;
    for (int i = 0; i < 32; ++i) downs += " " + point + "/__down?bytes=2097152 -o /dev/null";
    const std::string body = dir.path() + "/body";
    {
      std::ofstream f(body, std::ios::binary);
      f.seekp(524'287);
      f.put('\0');
    }
    for (int i = 0; i < 32; ++i) ups += " -T " + body + " " + point + "/__up -o /dev/null";
    const double bytesDown = 256.0 * 2'097'152, bytesUp = 256.0 * 524'288;
    const double gibDown = bytesDown / (1 << 30), gibUp = bytesUp / (1 << 30);
    const std::string eight = [&] {
      std::string s;
      for (int i = 0; i < 8; ++i) s += curl + downs + " & ";
      return s + "wait";
    }();
    std::string one;
    for (int i = 0; i < 8; ++i) one += curl + downs + "; ";
    std::string up;
    for (int i = 0; i < 8; ++i) up += curl + ups + "; ";
    const CurlRun single = timed(one);
    const CurlRun parallel = timed(eight);
    const CurlRun upload = timed(up);
    std::printf(
        "experiment bench: curl round %d: download on 1 kept connection %.1f Mbit/s, %.3f CPU s/GiB; "
        "on 8: %.1f Mbit/s, %.3f CPU s/GiB; upload (-T, 512 KiB bodies) on 1: %.1f Mbit/s, %.3f CPU s/GiB\n",
        round, bytesDown * 8 / 1e6 / single.wall, single.cpu / gibDown, bytesDown * 8 / 1e6 / parallel.wall,
        parallel.cpu / gibDown, bytesUp * 8 / 1e6 / upload.wall, upload.cpu / gibUp);
  }
};

double experimentCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(ExperimentLabBench, RateAgainstCountersAndCpuPerGiB) {
  for (const bool shaped : {false, true}) {
    if (shaped) shape("1gbit", "1gbit");
    const char* link = shaped ? "tbf 1gbit" : "unshaped";
    asClient(
        [&] {
          asio::io_context io;
          for (int round = 0; round < 3; ++round) {
            // Each direction reads the counters before, at its close and
            // after: the CPU between its first and last read is its own.
            auto h = hooks();
            auto cpuAtReads = std::make_shared<std::vector<double>>();
            h.counters = [inner = h.counters,
                          cpuAtReads]() -> asio::awaitable<std::optional<TunnelCounters>> {
              cpuAtReads->push_back(experimentCpuSeconds());
              co_return co_await inner();
            };
            ExperimentTest t(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode), std::move(h));
            // Budgets past three seconds at the link rate: the windows close on
            // their own time, not at the byte cap.
            const ExperimentTestPlan p = labPlan(std::int64_t{768} << 20, std::int64_t{512} << 20);
            const ExperimentTestResult r = qb::testing::runFor(io, t.run(p, ExperimentAbort{}), 60s);
            for (const auto& n : r.notes) {
              double counted = 0, tunnel = 0;
              const auto at = n.find("over the window ");
              if (at != std::string::npos)
                std::sscanf(n.c_str() + at, "over the window %lf Mbit/s counted, %lf Mbit/s", &counted,
                            &tunnel);
              std::printf(
                  "experiment bench: %s round %d: %s\n  counted %.1f Mbit/s, link %.1f Mbit/s: %.2f %%\n",
                  link, round, n.c_str(), counted, tunnel,
                  tunnel > 0 ? 100.0 * (counted - tunnel) / tunnel : 0.0);
            }
            const auto& c = *cpuAtReads;
            if (c.size() != 6) {
              ADD_FAILURE() << c.size() << " counter reads";
              continue;
            }
            const std::int64_t bytes[] = {r.downloadBytes, r.uploadBytes};
            for (int i = 0; i < 2; ++i) {
              const double gib = static_cast<double>(bytes[i]) / (1 << 30);
              const double used = c[static_cast<std::size_t>(3 * i + 2)] - c[static_cast<std::size_t>(3 * i)];
              std::printf("experiment bench: %s round %d: %s %.3f GiB, %.3f CPU s = %.3f CPU s/GiB\n", link,
                          round, i == 0 ? "download" : "upload", gib, used, gib > 0 ? used / gib : 0.0);
            }
            if (!shaped) curlBeside(round);
          }
        },
        withSys());
  }
  unshape();
}

}  // namespace
}  // namespace qb::helper
