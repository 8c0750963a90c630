/*
 * Collects processor time from /proc in two forms: a single sum for the VPN's processes and a
 * fuller reading that keeps each process apart. Both need the helper's own stat file and give none
 * without it, but a missing client or child only makes the reading smaller. The fuller reading
 * also nudges the device state to refresh and adds system totals and the capacity limit. File
 * access goes through the two functions given to the constructor.
 */
#include "helper/platform/linux/cpu/linux_cpu_source.hpp"

#include <set>

#include "helper/platform/linux/cpu/linux_device_files.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

std::string procPath(std::int64_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The least of a candidate and the bound so far.
void lowerBound(std::optional<double>& bound, std::optional<double> candidate) {
  if (candidate && (!bound || *candidate < *bound)) bound = candidate;
}

}  // namespace

LinuxCpuSource::LinuxCpuSource(ClientPid clientPid, LinuxDeviceState& deviceState, ReadFile read,
                               ListNames listNames)
    : _clientPid(std::move(clientPid)),
      _deviceState(deviceState),
      _read(std::move(read)),
      _listNames(std::move(listNames)) {}

// Nothing is awaited inside, so the file reads run to their end on the thread that resumes the
// coroutine.
asio::awaitable<std::optional<double>> LinuxCpuSource::cumulativeCpuSeconds() {
  co_return cumulativeCpuSecondsNow();
}

asio::awaitable<std::optional<CpuScopeTimes>> LinuxCpuSource::scopeTimes() { co_return scopeTimesNow(); }

std::optional<double> LinuxCpuSource::cumulativeCpuSecondsNow() {
  auto helper = _ticks("/proc/self/stat");
  if (!helper) return std::nullopt;
  auto pid = _clientPid();
  // Without the client the sum falls back to the helper alone. That can be less than the last sum,
  // which CpuMeter takes as a restart.
  if (!pid) return *helper / kTicksPerSecond;
  auto client = _pidTicks(*pid);
  if (!client) return *helper / kTicksPerSecond;

  std::int64_t ticks = *helper + *client;
  if (auto children = _children(*pid)) {
    // Listing /proc while processes come and go may name a pid twice; the set counts it once. In
    // scopeTimesNow the map keyed by pid does the same.
    std::set<std::int64_t> unique(children->begin(), children->end());
    for (auto child : unique) ticks += _pidTicks(child).value_or(0);
  }
  return ticks / kTicksPerSecond;
}

std::optional<CpuScopeTimes> LinuxCpuSource::scopeTimesNow() {
  auto helper = _ticks("/proc/self/stat");
  if (!helper) return std::nullopt;

  CpuScopeTimes times;
  times.helperSeconds = *helper / kTicksPerSecond;
  auto pid = _clientPid();
  auto client = pid ? _pidTicks(*pid) : std::nullopt;
  if (client) {
    times.perProcessSeconds[*pid] = *client / kTicksPerSecond;
    if (auto children = _children(*pid)) {
      // Set once the children are known, and withdrawn when the ticks of one can't be read, for
      // instance because it exited after being listed.
      times.complete = true;
      for (auto child : *children) {
        auto ticks = _pidTicks(child);
        if (!ticks) {
          times.complete = false;
          continue;
        }
        times.perProcessSeconds[child] = *ticks / kTicksPerSecond;
      }
    }
  }

  // Only starts what is due, so the two device values read below may still come from an earlier
  // refresh.
  _deviceState.refreshIfDue();
  times.system = _system();
  times.capacityBound = _capacityBoundOnce();
  times.powerSave = _deviceState.powerSave();
  times.thermalPressure = _deviceState.thermalPressure();
  return times;
}

std::optional<std::int64_t> LinuxCpuSource::_ticks(const std::string& path) {
  auto text = _read(path);
  if (!text) return std::nullopt;
  return parseProcStatTicks(*text);
}

std::optional<std::int64_t> LinuxCpuSource::_pidTicks(std::int64_t pid) {
  return _ticks(procPath(pid, "stat"));
}

std::optional<std::vector<std::int64_t>> LinuxCpuSource::_children(std::int64_t pid) {
  // The main thread's children file saves a scan of every process.
  const std::string id = std::to_string(pid);
  // Whether this file exists depends on how the kernel was built. An empty one is a valid answer,
  // no children, and skips the scan; a missing or unusable one leads to it.
  if (auto text = _read("/proc/" + id + "/task/" + id + "/children")) {
    if (auto children = parseProcChildren(*text)) return children;
  }
  auto names = _listNames("/proc");
  if (!names) return std::nullopt;
  std::vector<std::int64_t> children;
  for (const auto& name : *names) {
    auto n = parseInteger(name);
    // Names such as "cpuinfo" are not numbers and drop out here.
    if (!n || *n == pid) continue;
    auto stat = _read(procPath(*n, "stat"));
    // The process may have ended since the listing; that is no reason to fail.
    if (!stat) continue;
    if (parseProcStatParent(*stat) == pid) children.push_back(*n);
  }
  return children;
}

std::optional<SystemCpuTimes> LinuxCpuSource::_system() {
  auto text = _read("/proc/stat");
  if (!text) return std::nullopt;
  return parseProcStatSystem(*text);
}

std::optional<double> LinuxCpuSource::_capacityBoundOnce() {
  // None is a valid result too, meaning no limit was found, so a separate flag records that the
  // files were read. A limit changed later is not noticed by this object.
  if (!_capacityRead) {
    _capacityBound = _readCapacityBound();
    _capacityRead = true;
  }
  return _capacityBound;
}

std::optional<double> LinuxCpuSource::_readCapacityBound() {
  std::optional<double> bound;
  if (auto status = _read("/proc/self/status")) {
    if (auto count = parseCpusAllowed(*status)) lowerBound(bound, static_cast<double>(*count));
  }

  ProcCgroupPaths paths;
  if (auto cgroup = _read("/proc/self/cgroup")) paths = parseProcCgroup(*cgroup);

  // A group is also held by the limits of its parents, so the smallest along the path counts. If
  // /a/b allows 2.0 processors, /a allows 1.5 and the process may run on 4, the bound becomes 1.5.
  for (const auto& dir : withParents(paths.unified.value_or("/"))) {
    std::string file = dir == "/" ? "/sys/fs/cgroup/cpu.max" : "/sys/fs/cgroup" + dir + "/cpu.max";
    if (auto text = _read(file)) lowerBound(bound, parseCpuMax(*text));
  }

  if (paths.cpuV1) {
    for (const auto& dir : withParents(*paths.cpuV1)) {
      std::string base = dir == "/" ? "/sys/fs/cgroup/cpu" : "/sys/fs/cgroup/cpu" + dir;
      auto quotaText = _read(base + "/cpu.cfs_quota_us");
      auto periodText = _read(base + "/cpu.cfs_period_us");
      if (!quotaText || !periodText) continue;
      auto quota = parseInteger(trimText(*quotaText));
      auto period = parseInteger(trimText(*periodText));
      // Version 1 writes a quota of -1 for no limit; such a group is skipped and its parents are
      // still looked at.
      if (!quota || !period || *quota < 1 || *period < 1) continue;
      lowerBound(bound, static_cast<double>(*quota) / static_cast<double>(*period));
    }
  }
  return bound;
}

}  // namespace qb::helper
