// qb-connection-lab: the connection controller on the engine the app would
// choose, driven line by line from standard input, with no window. It is the
// desktop app's connection side as the lab runs it: the same controller, the
// same helper engine, settings in memory (nothing is written), secrets in
// memory or in the desktop's Secret Service.
//
//   qb-connection-lab        (commands on standard input, a pipe)
//
// The lab user's name and password come from QB_USER and QB_PASS in the
// environment (never the command line); with both set the user counts as
// signed in from the start. QB_LAB_PROBE_TARGETS (IPv4 addresses, comma
// separated) replaces the build's public resolvers, the MTU tester's probe
// targets, for the run; QB_LAB_BASELINE_URL (an https URL) replaces the
// proxy lane's baseline address, which tells a captive portal from a
// network without internet. QB_LAB_NODE_POINT and QB_LAB_NODE_CA put the
// quick test's and the experiments' node point at the lab's speed point
// (lab_node_point.hpp). QB_LAB_PUBLIC_ADDR (IPv4) is the public address the
// network fingerprint's lookup answers (the lab has no trace service);
// QB_LAB_UNMETERED=1 makes the network cost "not metered" (the lab's client
// host runs no NetworkManager to ask).
//
// Secrets in memory unless QB_LAB_KEYRING=1: then in a Secret Service, on a
// keyring the tool starts on its session bus (run it under dbus-run-session
// with a private bus), and the user counts as signed in only when it holds
// credentials, as at the app's start. QB_ACCOUNT_ORIGIN and QB_ACCOUNT_CA
// name the account service as for the command-line client.
//
// The Automatic plan path (the helper walks the routes) only with
// QB_LAB_PLANS=1: the other lab checks drive the road's own walk, which an
// Automatic connect takes where the helper runs no plans. With
// QB_LAB_BENCH=1 the two waits of an Automatic connect are timed apart: the
// plan gate's answer and the network cost's read.
//
// Commands, one a line, each run to its end before the next is read:
//   connect | disconnect          the controller's own operations
//   killswitch on|off             the setting, saved as the app saves it
//   auto on|off                   the Automatic tuning setting, saved alike
//   signin | signout              the signed-in state the controller watches
//   login                         the controller's sign-in with QB_USER and
//                                 QB_PASS
//   login input                   the same with the user name and the
//                                 password on the next two input lines
//   logout                        the controller's sign-out
//   servers                       the directory, once a running fetch ended
//   stored                        which account entries are stored
//   memory                        prints the endpoint memory
//   mtu recheck                   the user's MTU re-check of the session
//   session                       prints the newest session record
//   restricted accept|decline     the user's answer to the restricted offer
//   wsscdn on|off                 the manual WSS CDN choice, saved alike
//   experiment auto [SECONDS]     the lab's plan session with an automatic
//                                 speed experiment (lab_experiment.hpp)
//   experiment user               the lab's plan session with the user's test
//   ledger                        the experiment ledger's entries
//   linetest [start] | proxy ...  the line test (lab_line_test.hpp)
//   quit                          (so does the end of the input)
//
// Output, one line each, flushed at once:
//   engine helper|unavailable
//   vpn STATE [SERVER] [(CODE)] [held] [needsReconnect]   when one changes
//   error NAME                    when the view state's error changes
//   offer MODE | offer none       when the restricted offer changes
//   mode MODE                     when the view state's connect mode changes
//   login RESULT                  LoginOk, InvalidCredentials,
//                                 AccountUnreachable(KIND) or ProxyError
//   servers REV ID=ADDRESS...     the directory's servers, or "servers none"
//   stored username=yes|no password=yes|no accountCache=yes|no
//          serverDirectory=yes|no (never a value)
//   memory JSON                   the endpoint memory, on one line
//   recheck true|false|none       what the MTU re-check answered
//   session JSON | session none   the newest session record, on one line
//   testing true|false            when the view state's measuring flag
//                                 changes
//   plan PLANID                   the helper took the lab's plan
//   usertest done [REFUSAL]       the user's test ended (refused: why)
//   ledger N [KIND STATE DOWN UP]...   the ledger's entries
//   after-connect MS              when that flag falls while connected: the
//                                 time since the state became connected, in
//                                 ms (steady clock)
//   ok COMMAND | failed COMMAND (TYPE) | unknown COMMAND
//   took COMMAND MS               after ok: the command's time in ms (steady
//                                 clock)
//   bench gate MS | bench cost MS with QB_LAB_BENCH=1: how long the plan
//                                 gate's answer and each network cost read
//                                 took (steady clock)
//   bench connected MS            with QB_LAB_BENCH=1: from the start of a
//                                 connect command to the connected state
//   bench power MS | bench fingerprint MS   with QB_LAB_BENCH=1: each read
//                                 of the device power and of the network
//                                 fingerprint
// App log lines go to standard error, "log: " first.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/fingerprint_providers.hpp"
#include "app/connection/tools/lab_account.hpp"
#include "app/connection/tools/lab_experiment.hpp"
#include "app/connection/tools/lab_line_test.hpp"
#include "app/connection/tools/lab_node_point.hpp"
#include "app/connection/tools/tool_support.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/stats/interface_names.hpp"

namespace {

namespace asio = boost::asio;
using qb::app::ConnectionController;
using namespace qb::app::tools;

// A line of input is a command word or two; anything longer is refused.
constexpr std::size_t kMaxLine = 256;

// The shown state with the two flags of a held block.
std::string heldLine(const qb::VpnStatus& vpn) {
  std::string line = shownLine(vpn);
  if (vpn.killSwitchHeld) line += " held";
  if (vpn.needsReconnect) line += " needsReconnect";
  return line;
}

std::string errorLine(const qb::app::ConnectionViewState& state) {
  return state.error ? "error " + std::string(qb::app::name(*state.error)) : "error none";
}

std::string offerLine(const qb::app::ConnectionViewState& state) {
  return state.offer ? "offer " + std::string(qb::name(state.offer->mode)) : "offer none";
}

std::string modeLine(const qb::app::ConnectionViewState& state) {
  return "mode " + std::string(qb::name(state.mode));
}

// With QB_LAB_BENCH=1: when the running connect command began.
std::optional<std::chrono::steady_clock::time_point> benchConnectStart;

double msSince(std::chrono::steady_clock::time_point start) {
  const auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0;
}

// What the output shows of the view state, printed when it changes.
class Printer {
 public:
  void print(const qb::app::ConnectionViewState& state) {
    if (benchConnectStart && state.vpn.state == qb::VpnState::connected) {
      std::cout << "bench connected " << msSince(*benchConnectStart) << std::endl;
      benchConnectStart.reset();
    }
    if (auto line = heldLine(state.vpn); line != _vpn) {
      _vpn = line;
      std::cout << line << std::endl;
    }
    if (auto line = errorLine(state); line != _error) {
      // No line for the first "none": only changes say something.
      if (!_error.empty() || state.error) std::cout << line << std::endl;
      _error = line;
    }
    _printChange(offerLine(state), "offer none", _offer);
    _printChange(modeLine(state), "mode normal", _mode);
    _printTesting(state);
  }

 private:
  // A line when it differs from the last one; none for `quiet` at the start.
  static void _printChange(std::string line, std::string_view quiet, std::string& last) {
    if (line == last) return;
    if (!last.empty() || line != quiet) std::cout << line << std::endl;
    last = std::move(line);
  }

  void _printTesting(const qb::app::ConnectionViewState& state) {
    const bool connected = state.vpn.state == qb::VpnState::connected;
    if (connected && !_connectedAt) _connectedAt = std::chrono::steady_clock::now();
    if (!connected) _connectedAt.reset();
    if (state.testing == _testing) return;
    _testing = state.testing;
    std::cout << "testing " << (_testing ? "true" : "false") << std::endl;
    if (!_testing && _connectedAt) {
      const auto took = std::chrono::steady_clock::now() - *_connectedAt;
      std::cout << "after-connect "
                << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << std::endl;
    }
  }

  std::string _vpn;
  std::optional<std::chrono::steady_clock::time_point> _connectedAt;
  bool _testing = false;
  std::string _error;
  std::string _offer;
  std::string _mode;
};

// The controller with the plan gate's wait timed, through the gate's seam in
// its deps.
class BenchController : public ExperimentLabController {
 public:
  explicit BenchController(qb::app::ConnectionDeps deps)
      : ExperimentLabController(_timedGate(std::move(deps))) {}

 private:
  static qb::app::ConnectionDeps _timedGate(qb::app::ConnectionDeps deps) {
    deps.planGateWait = [ex = deps.executor](qb::rt::SharedTask<std::optional<qb::AutoCapsV1>> gate) {
      return qb::rt::SharedTask<std::optional<qb::AutoCapsV1>>::start(ex, timed(std::move(gate)));
    };
    return deps;
  }
  static asio::awaitable<std::optional<qb::AutoCapsV1>> timed(
      qb::rt::SharedTask<std::optional<qb::AutoCapsV1>> gate) {
    const auto start = std::chrono::steady_clock::now();
    auto caps = co_await gate.wait();
    std::cout << "bench gate " << msSince(start) << std::endl;
    co_return caps;
  }
};

// The network cost reader with each read timed.
qb::app::NetworkCostReader timedCost(qb::app::NetworkCostReader read) {
  return [read]() -> asio::awaitable<std::optional<qb::app::NetworkCost>> {
    const auto start = std::chrono::steady_clock::now();
    auto cost = co_await read();
    std::cout << "bench cost " << msSince(start) << std::endl;
    co_return cost;
  };
}

// The device power source with each read timed.
qb::app::DevicePowerSource timedPower(qb::app::DevicePowerSource read) {
  return [read]() -> asio::awaitable<std::optional<qb::DevicePowerV1>> {
    const auto start = std::chrono::steady_clock::now();
    auto power = co_await read();
    std::cout << "bench power " << msSince(start) << std::endl;
    co_return power;
  };
}

// The fingerprint with each reading (and its address lookup) timed.
qb::app::FingerprintProviders::FingerprintFn timedFingerprint(
    qb::app::FingerprintProviders::FingerprintFn read) {
  return [read](std::optional<qb::ProxyConfig> proxy) -> asio::awaitable<qb::NetworkFingerprint> {
    const auto start = std::chrono::steady_clock::now();
    auto fingerprint = co_await read(std::move(proxy));
    std::cout << "bench fingerprint " << msSince(start) << std::endl;
    co_return fingerprint;
  };
}

// The waits of a connect, each timed on its own.
void timeWaits(qb::app::ConnectionDeps& deps, asio::any_io_executor ex) {
  if (deps.networkCost) deps.networkCost = timedCost(deps.networkCost);
  if (deps.fingerprints.fingerprint)
    deps.fingerprints.fingerprint = timedFingerprint(deps.fingerprints.fingerprint);
  if (deps.devicePower) deps.devicePower->dispose();
  deps.devicePower = std::make_shared<qb::app::DevicePowerMonitor>(
      ex, timedPower(qb::app::linuxDevicePowerSource(std::make_shared<qb::SystemCommandRunner>())));
}

// The input, line by line.
class LineReader {
 public:
  explicit LineReader(asio::posix::stream_descriptor& input) : _input(input), _buffer(kMaxLine) {}
  // None at the end of the input or after a line over the limit.
  asio::awaitable<std::optional<std::string>> next() {
    boost::system::error_code ec;
    co_await asio::async_read_until(_input, _buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::istream in(&_buffer);
    std::string line;
    std::getline(in, line);
    co_return line;
  }

 private:
  asio::posix::stream_descriptor& _input;
  asio::streambuf _buffer;
};

// "session JSON" of the newest record of the history, or "session none".
std::string sessionLine(const qb::app::ConnectionDeps& deps) {
  if (!deps.diagnostics) return "session none";
  const qb::DiagnosticsEntry* newest = nullptr;
  for (const auto& entry : deps.diagnostics->state())
    if (!newest || entry.time > newest->time) newest = &entry;
  return newest ? "session " + boost::json::serialize(newest->toJson()) : "session none";
}

// The restricted-mode commands; false when `command` is none of them.
asio::awaitable<bool> runRestricted(const std::string& command, ConnectionController& controller,
                                    const qb::app::ConnectionDeps& deps) {
  if (command == "restricted accept") {
    co_await controller.connectRestricted();
  } else if (command == "restricted decline") {
    controller.declineRestricted();
  } else if (command == "wsscdn on" || command == "wsscdn off") {
    const bool on = command == "wsscdn on";
    deps.settingsController->update([on](qb::AppSettings s) {
      s.manualWssCdn = on;
      return s;
    });
  } else {
    co_return false;
  }
  co_return true;
}

// "experiment auto [SECONDS]": the session's age at which an automatic test
// may start (the driver's 60 s unless given, 1 to 600 s).
std::optional<qb::AutoExperimentTiming> autoTiming(const std::string& command) {
  constexpr std::string_view head = "experiment auto";
  if (!command.starts_with(head)) return std::nullopt;
  qb::AutoExperimentTiming timing;
  std::string_view rest = std::string_view(command).substr(head.size());
  if (rest.empty()) return timing;
  if (rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  int seconds = 0;
  const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
  if (err != std::errc() || end != rest.data() + rest.size() || seconds < 1 || seconds > 600)
    throw std::invalid_argument("experiment auto: not 1 to 600 seconds");
  timing.quietAfter = std::chrono::seconds(seconds);
  return timing;
}

// The experiment commands; false when `command` is none of them.
asio::awaitable<bool> runExperimentCommand(const std::string& command, ExperimentLabController& controller) {
  if (auto timing = autoTiming(command)) {
    co_await controller.connectPlan(labExperimentRequest(false), *timing);
  } else if (command == "experiment user") {
    // As after the reconnect made for a user test: the test is asked for
    // once the helper took the plan, and the driver waits for the session.
    co_await controller.connectPlan(labExperimentRequest(true), qb::AutoExperimentTiming{});
    co_await controller.userTest();
  } else if (command == "ledger") {
    std::cout << controller.ledgerLine() << std::endl;
  } else {
    co_return false;
  }
  co_return true;
}

// Runs one command; false for "quit".
asio::awaitable<bool> run(const std::string& command, ExperimentLabController& controller,
                          const qb::app::ConnectionDeps& deps, AccountCommands& account,
                          LabLineTest& lineTest) {
  auto setKillSwitch = [&](bool on) {
    deps.settingsController->update([on](qb::AppSettings s) {
      s.killSwitch = on;
      return s;
    });
  };
  auto setAuto = [&](bool on) {
    deps.settingsController->update([on](qb::AppSettings s) {
      s.autoTuning = on;
      return s;
    });
  };
  if (command == "quit") co_return false;
  auto started = std::chrono::steady_clock::now();
  if (co_await account.run(command, started)) {
    // (its own lines are out)
  } else if (co_await runRestricted(command, controller, deps)) {
    // (the view state's lines tell what came of it)
  } else if (co_await runExperimentCommand(command, controller)) {
    // (its own lines are out)
  } else if (co_await lineTest.run(command)) {
    // (the line test's state lines tell what came of it)
  } else if (command == "connect") {
    if (dynamic_cast<BenchController*>(&controller)) benchConnectStart = started;
    co_await controller.connect();
  } else if (command == "disconnect") {
    co_await controller.disconnect();
  } else if (command == "killswitch on" || command == "killswitch off") {
    setKillSwitch(command == "killswitch on");
  } else if (command == "auto on" || command == "auto off") {
    setAuto(command == "auto on");
  } else if (command == "signin" || command == "signout") {
    deps.loggedIn->set(command == "signin");
  } else if (command == "memory") {
    std::cout << "memory " << boost::json::serialize(deps.endpointMemory->memory().toJson()) << std::endl;
  } else if (command == "session") {
    std::cout << sessionLine(deps) << std::endl;
  } else if (command == "mtu recheck") {
    const std::optional<bool> answer = co_await controller.recheckMtu();
    std::cout << "recheck " << (answer ? (*answer ? "true" : "false") : "none") << std::endl;
  } else {
    std::cout << "unknown " << command << std::endl;
    co_return true;
  }
  std::cout << "ok " << command << std::endl;
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "took " << command << " "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << std::endl;
  co_return true;
}

asio::awaitable<void> commands(LineReader& input, ExperimentLabController& controller,
                               const qb::app::ConnectionDeps& deps, AccountCommands& account,
                               LabLineTest& lineTest) {
  for (;;) {
    auto line = co_await input.next();
    if (!line) co_return;  // the end of the input, or a line over the limit
    const std::string& command = *line;
    if (command.empty()) continue;
    bool more = true;
    try {
      more = co_await run(command, controller, deps, account, lineTest);
    } catch (const std::exception& e) {
      std::cout << "failed " << command << " (" << qb::errorTypeName(e) << ")" << std::endl;
    }
    if (!more) co_return;
  }
}

asio::awaitable<void> lab(asio::io_context& io, std::optional<LabNodePoint> nodePoint,
                          std::optional<std::string> publicAddress) {
  auto ex = io.get_executor();
  LabSecrets secrets;
  auto side = co_await toolSide(ex, secrets.store());
  auto& deps = side.deps;
  if (auto api = labAccountApi()) deps.accountApi = std::move(api);
  if (nodePoint) useLabNodePoint(deps, ex, *nodePoint);
  // The lab's client host runs no NetworkManager: with QB_LAB_UNMETERED=1
  // the network cost is what it says of a wired network.
  if (const char* unmetered = std::getenv("QB_LAB_UNMETERED"); unmetered && std::string(unmetered) == "1") {
    deps.networkCost = []() -> asio::awaitable<std::optional<qb::app::NetworkCost>> {
      co_return qb::app::NetworkCost{};
    };
  }
  if (publicAddress) {
    qb::app::InterfaceNamesFn names = [] { return qb::activeInterfaceNames(); };
    deps.fingerprints = qb::app::fingerprintProvidersOver(
        std::move(names),
        [address = *publicAddress](std::optional<qb::ProxyConfig>)
            -> asio::awaitable<std::optional<std::string>> { co_return address; });
  }
  const char* user = std::getenv("QB_USER");
  const char* pass = std::getenv("QB_PASS");
  if (secrets.keyring()) {
    deps.loggedIn->set(deps.credentials->load().has_value());
  } else if (user && *user && pass && *pass) {
    deps.credentials->save(qb::Credentials{user, pass});
    deps.loggedIn->set(true);
  }
  // The plan switch: off unless asked (the road's own walk otherwise).
  const char* plans = std::getenv("QB_LAB_PLANS");
  deps.autoPlanSwitch = plans && std::string_view(plans) == "1";
  const char* bench = std::getenv("QB_LAB_BENCH");
  const bool timed = bench && std::string_view(bench) == "1";
  if (timed) timeWaits(deps, ex);
  std::shared_ptr<ExperimentLabController> controller =
      timed ? std::make_shared<BenchController>(deps) : std::make_shared<ExperimentLabController>(deps);
  auto printer = std::make_shared<Printer>();
  auto sub = controller->listen([printer](const auto&, const auto& next) { printer->print(next); });
  printer->print(controller->build());
  LabLineTest line(ex, *controller, deps, nodePoint);

  asio::posix::stream_descriptor input(ex, ::dup(STDIN_FILENO));
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([&input](const boost::system::error_code& ec, int) {
    if (!ec) input.cancel();
  });
  LineReader lines(input);
  AccountCommands account(*controller, deps, side.prefs, [&lines] { return lines.next(); });
  co_await commands(lines, *controller, deps, account, line);
  line.dispose();
  signals.cancel();
  sub.cancel();
  co_await endToolSide(*controller, side);
}

// The probe targets the lab points at its own hosts; none when unset.
std::optional<std::vector<std::string>> probeTargets() {
  const char* text = std::getenv("QB_LAB_PROBE_TARGETS");
  if (!text || !*text) return std::nullopt;
  std::vector<std::string> targets;
  std::stringstream list(text);
  for (std::string target; std::getline(list, target, ',');) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(target, ec);
    if (ec) throw std::invalid_argument("QB_LAB_PROBE_TARGETS: not an IPv4 address: " + target);
    targets.push_back(target);
  }
  return targets;
}

// The public address the fingerprint's lookup answers: the lab has no trace
// service, and the plan's learning context needs the network's prefix; none
// when unset.
std::optional<std::string> publicAddress() {
  const char* text = std::getenv("QB_LAB_PUBLIC_ADDR");
  if (!text || !*text) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(text, ec);
  if (ec) throw std::invalid_argument(std::string("QB_LAB_PUBLIC_ADDR: not an IPv4 address: ") + text);
  return std::string(text);
}

// The baseline address the lab serves its portal stand-in at; none when
// unset. Only https: the probe tries the plain http form after it.
std::optional<std::string> baselineUrl() {
  const char* text = std::getenv("QB_LAB_BASELINE_URL");
  if (!text || !*text) return std::nullopt;
  const std::string url = text;
  if (!url.starts_with("https://") || url.size() > 256)
    throw std::invalid_argument("QB_LAB_BASELINE_URL: not an https URL: " + url);
  return url;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::cerr << "usage: qb-connection-lab   (commands on standard input)\n";
    return 64;
  }
  std::optional<qb::BuildSettingsOverride> labSettings;
  std::optional<LabNodePoint> nodePoint;
  std::optional<std::string> address;
  try {
    nodePoint = labNodePoint();
    address = publicAddress();
    auto list = probeTargets();
    auto baseline = baselineUrl();
    qb::BuildSettings settings = qb::buildSettings();
    const bool linePoints = applyLabLinePoints(settings);
    if (list || baseline || linePoints) {
      if (list) settings.publicResolvers = std::move(*list);
      if (baseline) settings.proxyBaselineUrl = std::move(*baseline);
      labSettings.emplace(std::move(settings));
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "qb-connection-lab: " << e.what() << "\n";
    return 64;
  }
  return runTool("qb-connection-lab",
                 [nodePoint, address](asio::io_context& io) { return lab(io, nodePoint, address); });
}
