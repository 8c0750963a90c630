#include "app/connection/device_power_monitor.hpp"

#include <stdexcept>
#include <utility>

#include "helper/client/power_profile.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The profile sources' files are a line or two.
constexpr std::size_t kProfileFileCap = 4096;

// The profile reader's few files (TLP's and tuned's), under a root that
// tests move; bounded and strict UTF-8, and never a listing.
class ProfileFiles : public helper::DeviceFiles {
 public:
  explicit ProfileFiles(std::string root) : _root(std::move(root)) {}

  std::string read(const std::string& path) override {
    auto bytes = readFileBytes(_root + path, kProfileFileCap);
    if (!bytes || validUtf8Prefix(*bytes).size() != bytes->size())
      throw std::runtime_error("cannot read " + path);
    return std::move(*bytes);
  }
  std::vector<std::string> list(const std::string& directory) override {
    throw std::runtime_error("cannot list " + directory);
  }

 private:
  std::string _root;
};

// What the Linux source keeps for its lifetime; a read in flight holds it.
struct LinuxSourceParts {
  LinuxSourceParts(std::shared_ptr<CommandRunner> r, std::filesystem::path supplies, std::string filesRoot)
      : runner(std::move(r)),
        files(std::move(filesRoot)),
        power(*runner, files),
        reader(
            std::move(supplies), [this]() { return power.readProfile(); },
            [] { return rt::Clock::monoMs(); }),
        source(reader) {}
  LinuxSourceParts(const LinuxSourceParts&) = delete;
  LinuxSourceParts& operator=(const LinuxSourceParts&) = delete;

  std::shared_ptr<CommandRunner> runner;
  ProfileFiles files;
  helper::LinuxPowerSave power;
  LinuxDevicePowerReader reader;
  LinuxDevicePowerSource source;
};

}  // namespace

DevicePowerSource linuxDevicePowerSource(std::shared_ptr<CommandRunner> runner,
                                         std::filesystem::path supplies, std::string filesRoot) {
  auto parts =
      std::make_shared<LinuxSourceParts>(std::move(runner), std::move(supplies), std::move(filesRoot));
  return [parts]() -> asio::awaitable<std::optional<DevicePowerV1>> {
    auto held = parts;
    co_return co_await held->source.read();
  };
}

DevicePowerMonitor::DevicePowerMonitor(asio::any_io_executor executor, DevicePowerSource source)
    : _executor(std::move(executor)), _source(std::move(source)) {}

asio::awaitable<AutoPowerVerdict> DevicePowerMonitor::refresh(PowerRefresh options) {
  if (!options.keepThermal) _thermal = options.thermal;
  auto life = _life.view();
  if (!life.alive()) co_return AutoPowerVerdict::free();
  std::optional<DevicePowerV1> reading = _state.value().reading;
  if (_source) {
    // The read runs on its own: a source that ignores cancellation still
    // cannot hold this refresh past the limit.
    auto read = rt::SharedTask<std::optional<DevicePowerV1>>::start(_executor, _source());
    std::optional<std::optional<DevicePowerV1>> got;
    try {
      got = co_await rt::tryWithTimeout(read.wait(), kReadLimit);
    } catch (const std::exception&) {
      got.reset();
    }
    if (!life.alive()) co_return AutoPowerVerdict::free();
    // Late or failed: the reading of the state as it is now.
    reading = got && *got ? std::move(*got) : _state.value().reading;
  }
  AutoPowerVerdict verdict = _gate.update(reading, _thermal);
  _state.set(DevicePowerState{reading, verdict});
  co_return verdict;
}

asio::awaitable<AutoPowerVerdict> DevicePowerMonitor::check(std::optional<ThermalPressure> thermal,
                                                            std::function<void(std::string_view)> log,
                                                            std::string caller) {
  auto life = _life.view();
  AutoPowerVerdict verdict = co_await refresh(PowerRefresh{false, thermal});
  if (!life.alive()) co_return verdict;
  auto it = _seen.try_emplace(caller, AutoPowerVerdict::free()).first;
  if (log && !(it->second == verdict)) {
    if (verdict.constrained()) {
      log(caller + ": power saving (" + verdict.toString() + ")");
    } else {
      log(caller + ": power saving ended");
    }
  }
  it->second = verdict;
  co_return verdict;
}

}  // namespace qb::app
