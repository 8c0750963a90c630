// Cost of one 1 Hz CPU sample on a machine with 500 extra processes: the scope
// reading of /proc (helper, VPN client, its children, machine totals, device
// state) plus the meter's arithmetic, in CPU microseconds per sample. The
// budget is 1 ms.
//
// The stand-in VPN client is a child of this program with three sleeping
// children of its own; 500 more sleeping processes fill the process table.
// The scan case hides the client's children file, which forces the fallback
// scan of every process in /proc.
//
//   cpu_meter_bench [samples]

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/cpu_meter.hpp"
#include "helper/platform/linux/cpu/device_state.hpp"
#include "helper/platform/linux/cpu/linux_cpu_source.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb::helper;

constexpr int kOtherProcesses = 500;
constexpr int kClientChildren = 3;
constexpr double kBudgetUs = 1000.0;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Forks a process that sleeps until killed and dies with its parent.
pid_t sleeper(int children = 0) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  for (int i = 0; i < children; ++i) sleeper();
  for (;;) ::pause();
}

std::size_t childCount(pid_t pid) {
  const std::string id = std::to_string(pid);
  auto text = readFileText("/proc/" + id + "/task/" + id + "/children");
  if (!text) return 0;
  auto children = parseProcChildren(*text);
  return children ? children->size() : 0;
}

struct Result {
  double cpuUsPerSample = 0;
  std::size_t vpnProcesses = 0;
};

Result measure(pid_t client, int samples, LinuxCpuSource::ReadFile read) {
  asio::io_context io;
  qb::SystemCommandRunner runner;
  LinuxDeviceFiles files;
  LinuxDeviceState deviceState(io.get_executor(), runner, files);
  const std::int64_t clientPid = client;
  LinuxCpuSource source([clientPid] { return std::optional<std::int64_t>(clientPid); }, deviceState,
                        std::move(read));
  CpuSampleMeter meter;

  Result r;
  // The first sample computes the capacity bound once; it is not typical.
  source.scopeTimesNow();
  double start = processCpuSeconds();
  for (int i = 0; i < samples; ++i) {
    auto times = source.scopeTimesNow();
    if (!times) {
      std::fprintf(stderr, "the bench's own /proc/self/stat is unusable\n");
      std::exit(1);
    }
    r.vpnProcesses = times->perProcessSeconds.size();
    meter.sample(qb::rt::Clock::monoMs(), *times);
    // Background refreshes of the device state make progress as on the loop.
    io.poll();
  }
  r.cpuUsPerSample = (processCpuSeconds() - start) * 1e6 / samples;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (samples < 1) samples = 1;

  std::vector<pid_t> others;
  for (int i = 0; i < kOtherProcesses; ++i) others.push_back(sleeper());
  pid_t client = sleeper(kClientChildren);
  for (int i = 0; i < 500 && childCount(client) < static_cast<std::size_t>(kClientChildren); ++i)
    ::usleep(10'000);

  std::size_t machine = listNames("/proc").value_or(std::vector<std::string>{}).size();
  Result normal = measure(client, samples, readFileText);
  Result scan =
      measure(client, std::max(1, samples / 50), [](const std::string& path) -> std::optional<std::string> {
        if (path.ends_with("/children")) return std::nullopt;
        return readFileText(path);
      });

  std::printf("machine: %zu entries in /proc (%d extra sleeping processes)\n", machine, kOtherProcesses);
  std::printf("scope sample:                %8.1f us CPU per sample (%d samples, %zu VPN processes)\n",
              normal.cpuUsPerSample, samples, normal.vpnProcesses);
  std::printf("scope sample with /proc scan: %7.1f us CPU per sample (no children file; fallback only)\n",
              scan.cpuUsPerSample);
  std::printf("budget %.0f us per 1 Hz sample: %s\n", kBudgetUs,
              normal.cpuUsPerSample < kBudgetUs ? "met" : "MISSED");

  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  for (pid_t p : others) ::kill(p, SIGKILL);
  for (pid_t p : others) ::waitpid(p, nullptr, 0);
  return normal.cpuUsPerSample < kBudgetUs ? 0 : 1;
}
