// The supervision of a connected session in the lab's client host, on the
// real LinuxNetwork and SoftEtherBackend: a stopped (SIGSTOP) VPN client is
// found not answering and the next attempt restarts it; a killed one is
// found exited; a new default route of the host is a network change. Each
// case connects again afterwards, and after the teardown the host is as it
// was. One lab serves all cases.
//
// Also the cost of supervision, measured rather than guessed: a connected
// minute with the helper's CPU time and the programs it started. It is no
// CI test: build with QB_LAB_BENCH=ON for its CTest entry (label
// "benchmark"), or run the binary with --gtest_filter=SupervisionLabBench.*

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/engine/run/supervision.hpp"
#include "helper/platform/linux/cpu/device_state.hpp"
#include "helper/platform/linux/cpu/linux_cpu_source.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/platform/linux/net/tunnel_echo_probe.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

class SupervisionLab : public LabParentTest {
 protected:
  SupervisionLab()
      : LabParentTest("qb-supervision-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR"}) {}
};

TEST_F(SupervisionLab, LossesOfAConnectedSessionInTheLabClientHost) {
  const auto started = std::chrono::steady_clock::now();
  auto ran = inLabEngineRun(env, self, "SupervisionInLab.*-SupervisionInLab.ConnectedMinute*");
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 3 tests."), std::string::npos) << ran.output;
  std::printf("supervision lab cases took %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                      .count()));
}

class SupervisionLabBench : public SupervisionLab {};

TEST_F(SupervisionLabBench, ConnectedMinute) {
  auto ran = inLabEngineRun(env, self, "SupervisionInLab.ConnectedMinute*");
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  const auto at = ran.output.find("supervision cost:");
  ASSERT_NE(at, std::string::npos) << ran.output;
  std::printf("%s\n", ran.output.substr(at, ran.output.find('\n', at) - at).c_str());
}

// ---- inside the lab's client host ----

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `pid` and its direct children.
std::vector<int> withChildren(int pid) {
  std::vector<int> pids{pid};
  const auto path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::istringstream in(readText(path));
  for (int child = 0; in >> child;) pids.push_back(child);
  return pids;
}

class SupervisionInLab : public AttemptInLab {
 protected:
  // Connects, then supervises until a reason comes (kept in `reason`).
  void connectAndSupervise() {
    // As the run does: connecting before the attempt, so that the
    // supervision's statuses follow an allowed transition.
    VpnStatus connecting;
    connecting.state = VpnState::connecting;
    parts->status.emit(std::move(connecting));
    const auto result = attemptOnce(labRequest(facts["QB_RIG_PASSWORD"]));
    ASSERT_EQ(result.outcome, Outcome::connected)
        << result.code.value_or("") << ": " << result.message.value_or("");
    startRoute = runFor(io, network->physicalRoute(), 20s);
    ASSERT_TRUE(startRoute);
    reason.reset();
    SupervisionInput input{"lab-1", {facts["QB_RIG_SERVER_ADDR"]}, startRoute};
    boost::asio::co_spawn(io, supervise(parts->ctx, session, std::move(input)),
                          [this](std::exception_ptr e, std::string r) {
                            if (e) r = "threw";
                            reason = std::move(r);
                          });
    statuses = 0;
    subscription = parts->status.stream().listen([this](const VpnStatus& s) {
      if (s.state == VpnState::connected) ++statuses;
    });
  }
  // Drives the loop for `d` of real time, or until a reason came.
  bool waitForReason(std::chrono::seconds d) {
    return qb::testing::driveUntil(
        io, [this] { return reason.has_value(); }, d);
  }
  // After a loss: the run's quiet clean-up, then one more attempt, which
  // must connect; then the teardown and the host as it was.
  void reconnectAndCompare() {
    runFor(io, quietCleanup(parts->ctx), 60s);
    const auto again = attemptOnce(labRequest(facts["QB_RIG_PASSWORD"]));
    EXPECT_EQ(again.outcome, Outcome::connected)
        << again.code.value_or("") << ": " << again.message.value_or("");
    tearDownAndCompare();
  }

  std::string logText() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  std::optional<PhysicalRoute> startRoute;
  std::optional<std::string> reason;
  int statuses = 0;
  rt::Subscription subscription;
  // The benchmark's CPU source reads these; they outlive the teardown.
  std::unique_ptr<LinuxDeviceFiles> deviceFiles;
  std::unique_ptr<LinuxDeviceState> deviceState;
};

TEST_F(SupervisionInLab, AStoppedClientIsFoundNotAnsweringAndRestarted) {
  ASSERT_NO_FATAL_FAILURE(connectAndSupervise());
  EXPECT_FALSE(waitForReason(3s));
  EXPECT_GE(statuses, 2);
  const auto pid = service->pid();
  ASSERT_TRUE(pid);
  // The client's service process and its worker: both stop.
  const auto stopped = withChildren(*pid);
  for (int p : stopped) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  ASSERT_TRUE(waitForReason(90s)) << logText();
  EXPECT_EQ(reason, "vpnclient not answering") << logText();
  reconnectAndCompare();
  ASSERT_TRUE(service->pid());
  EXPECT_NE(*service->pid(), *pid) << "the stopped client was not replaced";
  // Whatever happened, the stopped processes must not stay behind.
  for (int p : stopped) ::kill(p, SIGKILL);
}

TEST_F(SupervisionInLab, AKilledClientIsFoundExited) {
  ASSERT_NO_FATAL_FAILURE(connectAndSupervise());
  EXPECT_FALSE(waitForReason(2s));
  const auto pid = service->pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(waitForReason(60s));
  EXPECT_EQ(reason->rfind("vpnclient exited", 0), 0u) << *reason;
  reconnectAndCompare();
}

TEST_F(SupervisionInLab, ANewDefaultRouteIsANetworkChange) {
  ASSERT_NO_FATAL_FAILURE(connectAndSupervise());
  EXPECT_FALSE(waitForReason(2s));
  const auto original = programOutput({"/usr/sbin/ip", "route", "show", "default"});
  ASSERT_TRUE(startRoute->gateway);
  // Another gateway on the same link: the route changes, the link does not.
  const auto moved = runProgram({"/usr/sbin/ip", "route", "replace", "default", "via", "192.0.2.3", "dev",
                                 startRoute->device, "onlink"});
  ASSERT_EQ(moved.exitCode, 0) << moved.output;
  const bool found = waitForReason(30s);
  // The host's own route back before anything else is checked.
  const auto back = runProgram({"/usr/sbin/ip", "route", "replace", "default", "via", *startRoute->gateway,
                                "dev", startRoute->device});
  EXPECT_EQ(back.exitCode, 0) << back.output;
  EXPECT_EQ(programOutput({"/usr/sbin/ip", "route", "show", "default"}), original);
  ASSERT_TRUE(found);
  EXPECT_EQ(reason, "network changed");
  const auto pins = programOutput({"/usr/sbin/ip", "route", "show", facts["QB_RIG_SERVER_ADDR"]});
  EXPECT_NE(pins.find("via 192.0.2.3"), std::string::npos) << "not pinned over the new route: " << pins;
  reconnectAndCompare();
}

TEST_F(SupervisionInLab, ConnectedMinuteCost) {
  deviceFiles = std::make_unique<LinuxDeviceFiles>();
  deviceState = std::make_unique<LinuxDeviceState>(io.get_executor(), *runner, *deviceFiles);
  auto svc = service;
  engineDeps.cpuSource = std::make_shared<LinuxCpuSource>(
      [svc]() -> std::optional<std::int64_t> {
        if (auto pid = svc->pid()) return *pid;
        return std::nullopt;
      },
      *deviceState);
  // The echo probes through the tunnel as the helper runs them: sent and
  // read on the loop, no program started for them.
  engineDeps.tunnelProbe = tunnelEchoProbeFactory();
  ASSERT_NO_FATAL_FAILURE(connectAndSupervise());
  const int startedBefore = runner->started();
  const auto before = runner->byName;
  const double cpuBefore = processCpuSeconds();
  const auto from = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForReason(60s)) << *reason;
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count() / 60.0;
  const double cpu = processCpuSeconds() - cpuBefore;
  const int programs = runner->started() - startedBefore;
  std::string which;
  for (const auto& [name, count] : runner->byName) {
    const int n = count - (before.count(name) ? before.at(name) : 0);
    if (n > 0) which += " " + name + " " + std::to_string(n);
  }
  std::printf(
      "supervision cost: helper CPU %.3f s per minute, %.1f programs started per minute (%s ), %d "
      "statuses\n",
      cpu / minutes, programs / minutes, which.c_str(), statuses);
  session->cancel();
  runFor(io, backend->disconnectAccount(std::nullopt, false), 30s);
  tearDownAndCompare();
}

}  // namespace
}  // namespace qb::helper
