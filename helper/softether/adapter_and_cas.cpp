/*
 * Changes the virtual adapter's MAC address on the Linux and the client side, and replaces the
 * client's trusted CA certificates with the shipped ones. A MAC change waits for the one in
 * flight, has the connection settings removed, sets the Linux interface and then runs the client
 * command; the address is remembered only when both sides took it. The queue's generation, read at
 * the start, is compared after the command so that an outdated result is not recorded. The CA step
 * lists the client's certificates and runs one script built from that list and the files.
 */
#include "helper/softether/adapter_and_cas.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace {

using namespace std::chrono_literals;

// A MAC change never holds the engine longer than this.
constexpr auto kMacWindow = 15s;
constexpr auto kAdapterMinLeft = 1us;

// Never negative: a deadline that has passed gives zero.
rt::LoopClock::duration timeLeft(rt::LoopClock::time_point deadline) {
  return std::max<rt::LoopClock::duration>(deadline - rt::LoopClock::now(), rt::LoopClock::duration::zero());
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string stepFailure(const VpncmdStepResult& step) {
  return step.command + ": " + step.error.value_or("");
}

}  // namespace

AdapterAndCas::AdapterAndCas(VpncmdQueue& queue, ClientHealth& health, AccountOps& accounts,
                             CommandFiles& files, SetTunnelMac setTunnelMac, ListCaFiles listCaFiles, Log log)
    : _queue(queue),
      _health(health),
      _accounts(accounts),
      _files(files),
      _setTunnelMac(std::move(setTunnelMac)),
      _listCaFiles(std::move(listCaFiles)),
      _log(std::move(log)) {}

boost::asio::awaitable<AdapterMacResult> AdapterAndCas::ensureAdapterMac(
    Mac mac, std::optional<std::chrono::nanoseconds> timeout) {
  const auto hex = macHex(mac);
  // The caller can only shorten the window: 5 s stays 5 s, while 60 s or none gives 15 s.
  const auto window = timeout && *timeout < kMacWindow ? *timeout : std::chrono::nanoseconds(kMacWindow);
  const auto deadline = rt::LoopClock::now() + window;

  // Changes are serialised: wait for the one in flight, then look again.
  while (_macChange) {
    if (timeLeft(deadline) < kAdapterMinLeft) co_return AdapterMacResult::unchanged;
    // The copy keeps the completer alive while this coroutine waits, although the member is reset
    // when the change ends.
    auto change = _macChange;
    try {
      // A time-out needs no handling of its own: the loop comes round and its window test returns.
      co_await rt::withTimeout(change->wait(), timeLeft(deadline));
    } catch (const rt::TimeoutError&) {
    }
  }
  // Tested after the wait, because the change that just ended may have set this very address.
  if (_adapterMac == hex) co_return AdapterMacResult::ready;
  if (!_health.clientRunning() || timeLeft(deadline) <= rt::LoopClock::duration::zero())
    co_return AdapterMacResult::unchanged;

  auto change = std::make_shared<rt::Completer<void>>();
  // Nothing suspends between the loop's last test and this line, so coroutines on one thread
  // cannot both start a change.
  _macChange = change;
  // Ends the change also when this coroutine fails or is destroyed.
  struct EndChange {
    AdapterAndCas* owner;
    rt::LifeToken::View life;
    std::shared_ptr<rt::Completer<void>> change;
    ~EndChange() {
      // The owner may be gone before this frame, so it is touched only while alive; waiters are
      // woken either way. The member is cleared first, so that a woken waiter does not find the
      // finished change still in flight.
      if (life.alive() && owner->_macChange == change) owner->_macChange.reset();
      change->complete();
    }
  } endChange{this, _life.view(), change};
  const auto result = co_await _setAdapterMac(mac, deadline);
  co_return result;
}

boost::asio::awaitable<AdapterMacResult> AdapterAndCas::_setAdapterMac(Mac mac,
                                                                       rt::LoopClock::time_point deadline) {
  const auto generation = _queue.generation();
  const auto dashes = macDashes(mac);
  // Registered before the command that carries the address is built, so that the log can mask it.
  if (auto* registry = _log.redactor()) registry->add(dashes);
  const auto previous = _adapterMac;
  // Forgotten for the length of the change: after a failure part-way the adapter's address is
  // uncertain, and the next call must do the work again instead of answering ready.
  _adapterMac.reset();
  if (timeLeft(deadline) <= rt::LoopClock::duration::zero()) co_return AdapterMacResult::unchanged;

  // No connection setting may exist while the adapter changes.
  std::optional<std::string> cleanupFailure;
  try {
    AccountOps::TimeLeft left = [deadline]() -> std::optional<std::chrono::nanoseconds> {
      // Throws instead of handing out a rest under a microsecond, which ends the clean-up when the
      // window is spent.
      auto rest = deadline - rt::LoopClock::now();
      if (rest < kAdapterMinLeft) throw TunnelTimeoutException("the adapter step ran out of its window");
      return rest;
    };
    co_await _accounts.ensureNoAccount(std::move(left), generation, deadline);
  } catch (const TunnelException& e) {
    cleanupFailure = e.message();
  }
  if (cleanupFailure) {
    _log.warn("virtual adapter MAC not changed: a connection setting is still there (" + *cleanupFailure +
              ")");
    // The adapter has not been touched yet, so the earlier address still holds, unless the
    // generation moved on meanwhile.
    if (_queue.generation() == generation) _adapterMac = previous;
    co_return AdapterMacResult::unchanged;
  }

  // The Linux side first: both ends of the adapter must carry the same address.
  std::optional<std::string> linuxFailure;
  try {
    // A missing setter takes the same path as a failing one. The client command still runs after
    // either, but the result stays unchanged and the address is not remembered.
    if (!_setTunnelMac) throw std::runtime_error("no tunnel interface to change");
    co_await _setTunnelMac(mac);
  } catch (const std::exception& e) {
    linuxFailure = e.what();
  }
  if (linuxFailure) {
    // Only the dashed form was registered above; an error text may hold the colon form, so that
    // one is masked by hand.
    auto text = replaceAll(*linuxFailure, macColons(mac), Redactor::kMask);
    _log.warn("could not set the tunnel interface MAC: " + redactorOf(_log).redact(text));
  }

  const auto args = vpncmdCsvArgs(nicSetMacCommand(dashes));
  VpncmdCall call;
  call.timeout = std::min<std::chrono::nanoseconds>(timeLeft(deadline), kVpncmdTimeout);
  call.deadline = deadline;
  auto result = co_await _queue.run(args, std::move(call));
  if (_queue.generation() != generation) co_return AdapterMacResult::unchanged;
  // A run cancelled with time to spare ends without a warning; once the window is spent, the
  // result goes through the checks below.
  if (result.cancelled && timeLeft(deadline) > rt::LoopClock::duration::zero())
    co_return AdapterMacResult::unchanged;
  if (result.ok()) {
    if (linuxFailure) co_return AdapterMacResult::unchanged;
    _adapterMac = macHex(mac);
    _log.info("virtual adapter MAC set");
    co_return AdapterMacResult::ready;
  }
  auto code = vpncmdErrorCode(result.output);
  _log.warn("could not set the virtual adapter MAC (" +
            (code ? "vpncmd error " + std::to_string(*code) : std::string("no result")) +
            "); the session uses the address the adapter has");
  co_return AdapterMacResult::unchanged;
}

// `checkGeneration` returns nothing, so it can stop this step only by throwing.
boost::asio::awaitable<void> AdapterAndCas::syncTrustedCas(std::function<void()> checkGeneration) {
  std::vector<std::string> files;
  for (auto& file :
       _listCaFiles ? _listCaFiles(_queue.softetherDir()) : shippedCaFiles(_queue.softetherDir())) {
    // A line feed in a name would end the script line and start a command
    // of its own; such a file is never named in a script.
    const bool control = std::any_of(
        file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    // The cast in the test matters: where char is signed, UTF-8 bytes would be negative, fall
    // below 0x20 and get the file refused.
    if (control) {
      _log.warn("CA certificate file refused: its name holds a control character");
      continue;
    }
    files.push_back(std::move(file));
  }
  // Thrown before any command runs, so without files the client's present certificates stay as
  // they are.
  if (files.empty())
    throw TunnelException("no trusted CA certificates installed (ca/*.pem next to vpnclient)");

  const auto listArgs = vpncmdCsvArgs({"CertList"});
  VpncmdCall listCall;
  listCall.timeout = kVpncmdStatusTimeout;
  auto list = co_await _queue.run(listArgs, std::move(listCall));
  // Comes before the result is judged, so that an interrupted run is not reported as a CertList
  // failure.
  checkGeneration();
  if (!list.ok()) throw TunnelException("CertList failed: " + vpncmdBrief(list.output, redactorOf(_log)));

  // Every certificate the client trusts now goes, every shipped file comes
  // in: the client ends up trusting exactly the shipped authorities.
  const auto lines = buildCaSyncScript(parseCertListIds(list.output), files);
  const auto path =
      _files.write("vpncmd-ca-" + std::to_string(_files.nextStamp()) + ".txt", scriptToFileContent(lines));
  const auto run = (co_await _files.runScript(path, VpncmdCall{.timeout = kVpncmdTimeout})).result;
  // An interrupt cancels the run, which then has no steps to read.
  checkGeneration();

  const auto steps = parseScriptOutput(run.output, redactorOf(_log));
  const int added = caSyncAdded(lines, steps);
  // One added certificate is enough to go on; none is an error.
  if (added == 0) {
    std::string failures;
    int taken = 0;
    for (const auto& step : steps) {
      if (step.ok) continue;
      // At most two failures reach the message: failed steps A, B and C give "A; B".
      if (taken++ > 0) failures += "; ";
      failures += stepFailure(step);
      if (taken == 2) break;
    }
    throw TunnelException("could not install the trusted CA certificates (" + failures + ")");
  }
  for (const auto& step : steps) {
    if (!step.ok && step.command.starts_with("CertAdd"))
      _log.warn("CA certificate not installed: " + stepFailure(step));
  }
  _log.info("trusting " + std::to_string(added) + " CA certificates for the VPN servers");
}

std::vector<std::string> AdapterAndCas::shippedCaFiles(const std::string& softetherDir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory sets `ec` instead of throwing, which leads to an empty list.
  std::filesystem::directory_iterator it(softetherDir + "/ca", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code typeError;
    // An entry whose type cannot be read counts as no regular file and is skipped.
    if (name.ends_with(".pem") && it->is_regular_file(typeError)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  // The paths are relative to `softetherDir`, not absolute.
  for (const auto& name : names) paths.push_back("ca/" + name);
  return paths;
}

}  // namespace qb::helper
