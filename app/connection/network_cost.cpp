/*
 * Finds out whether the network is metered by asking NetworkManager through `busctl`, and caches
 * the answer for two kinds of caller. A failed command and an unreadable answer both become an
 * empty cost, which means unknown and not "free". `NetworkCostReading` lets callers wait for a
 * read and share the one in flight, while `GateCostCache` answers at once and refreshes in the
 * background. Both tie an answer to a network key and an age. Their state sits in a shared object
 * held by the running read, so that a read can end after its owner is gone.
 */
#include "app/connection/network_cost.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string NetworkCost::toString() const {
  return std::string("NetworkCost(dataSaver ") + flag(dataSaver) + ", metered " + flag(metered) +
         ", limited " + flag(limited) + ")";
}

// One bit per field, so the eight possible costs get eight different hashes: metered and limited
// together give 2 + 4 = 6.
std::size_t NetworkCostHash::operator()(const NetworkCost& cost) const noexcept {
  return (cost.dataSaver ? 1U : 0U) | (cost.metered ? 2U : 0U) | (cost.limited ? 4U : 0U);
}

// Expects the type letter `u`, a blank and a number. "u 3" with a line end is trimmed to "3" and
// gives metered and limited.
std::optional<NetworkCost> networkCostFromNetworkManager(std::string_view text) {
  std::string_view s = trimAscii(text);
  if (s.size() < 3 || s[0] != 'u' || !isAsciiBlank(s[1])) return std::nullopt;
  s.remove_prefix(1);
  s = trimAscii(s);
  if (s.empty()) return std::nullopt;
  // Each remaining character must be a digit, so a second value or a trailing unit ("1 2", "3x")
  // makes the cost unknown.
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::uint64_t state = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), state);
  // A number too large for 64 bits is reported as an error here and does not wrap into a valid
  // state.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // NetworkManager's NMMetered: 1 yes, 2 no, 3 guessed yes, 4 guessed no, 0 unknown.
  switch (state) {
    case 1:
      return NetworkCost{false, true, false};
    case 3:
      return NetworkCost{false, true, true};
    case 2:
      return NetworkCost{false, false, false};
    // A guessed no (4) is unknown just like 0, whereas a guessed yes (3) counts as metered.
    default:
      return std::nullopt;
  }
}

// Folds a throwing runner, a failed command and unusable output into one empty result, so the
// caller has a single failure to handle.
asio::awaitable<std::optional<std::string>> runKilledAfter(CommandRunner& runner,
                                                           std::vector<std::string> args) {
  RunOptions options;
  options.timeout = kBusctlLimit;
  CommandResult result;
  try {
    result = co_await runner.run("busctl", std::move(args), std::move(options));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // Truncated output is refused even if it would parse, since the missing part could change the
  // value.
  if (!result.ok() || result.outputNotText || result.outputTruncated) co_return std::nullopt;
  co_return std::move(result.output);
}

asio::awaitable<std::optional<NetworkCost>> readNetworkCost(CommandRunner& runner) {
  try {
    std::vector<std::string> args{"--system",
                                  "get-property",
                                  "org.freedesktop.NetworkManager",
                                  "/org/freedesktop/NetworkManager",
                                  "org.freedesktop.NetworkManager",
                                  "Metered"};
    auto text = co_await runKilledAfter(runner, std::move(args));
    if (!text) co_return std::nullopt;
    co_return networkCostFromNetworkManager(*text);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

NetworkCostReader networkCostReader(std::shared_ptr<CommandRunner> runner) {
  return [runner = std::move(runner)]() -> asio::awaitable<std::optional<NetworkCost>> {
    // The runner is held by this frame: the read may outlive the reader.
    auto held = runner;
    co_return co_await readNetworkCost(*held);
  };
}

AutoBudgetSignals budgetSignalsOf(const std::optional<NetworkCost>& cost) {
  if (!cost) return {};
  return AutoBudgetSignals{cost->dataSaver, cost->metered, cost->limited};
}

// Without a public prefix there is no key, and costs are then neither looked up nor waited for.
std::optional<std::string> costNetOf(const NetworkFingerprint& fingerprint) {
  if (!fingerprint.publicPrefix) return std::nullopt;
  return fingerprint.id();
}

// ---- the controller's reading ----------------------------------------------

NetworkCostReading::NetworkCostReading(asio::any_io_executor executor, NetworkCostReader reader,
                                       rt::LifeToken::View owner, NetworkCostTiming timing)
    : _executor(std::move(executor)), _reader(std::move(reader)), _owner(std::move(owner)), _timing(timing) {}

// An unknown cost that was stored recently also comes back as none, so the caller cannot tell it
// from a missing reading and `costAtConnect` reads again.
std::optional<NetworkCost> NetworkCostReading::costFor(const std::optional<std::string>& key) const {
  if (!key || !_s->at || _s->key != key) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(rt::Clock::wallNow() - *_s->at);
  if (age > _timing.fresh) return std::nullopt;
  return _s->cost;
}

// Works only on its parameters and not on the reading object, which may be destroyed while the
// reader runs.
asio::awaitable<std::optional<NetworkCost>> NetworkCostReading::_run(NetworkCostReader reader,
                                                                     std::shared_ptr<State> s,
                                                                     rt::LifeToken::View owner,
                                                                     std::optional<std::string> key) {
  std::optional<NetworkCost> cost;
  try {
    if (reader) cost = co_await reader();
  } catch (...) {
    // Cleared on failure as well as on success; otherwise `read` would hand out the finished task
    // for good.
    s->inFlight.reset();
    throw;
  }
  s->inFlight.reset();
  // A dead owner only stops the storing; whoever waits for the task still gets the cost.
  if (owner.alive()) {
    s->cost = cost;
    s->at = rt::Clock::wallNow();
    s->key = std::move(key);
  }
  co_return cost;
}

// At most one read is in flight. A second caller joins it even with a different key, which is why
// `costAtConnect` compares keys afterwards.
rt::SharedTask<std::optional<NetworkCost>> NetworkCostReading::read(const std::optional<std::string>& key) {
  if (!_s->inFlight) {
    // Set before the read can finish: a reader that answers at once clears it again.
    auto task = rt::SharedTask<std::optional<NetworkCost>>::start(_executor, _run(_reader, _s, _owner, key));
    if (!task.isCompleted()) _s->inFlight = task;
    return task;
  }
  return *_s->inFlight;
}

asio::awaitable<std::optional<NetworkCost>> NetworkCostReading::costAtConnect(
    std::optional<std::string> key) {
  if (auto fresh = costFor(key)) co_return fresh;
  // Started before the key is checked: without a key the read still begins, but the connect does
  // not wait for it.
  auto task = read(key);
  if (!key) co_return std::nullopt;
  // Held locally so that the check after the wait does not go through this object.
  auto s = _s;
  auto done = co_await rt::tryWithTimeout(task.wait(), _timing.atConnect);
  // A read slower than the connect limit counts as unknown, so the connect is not held up.
  if (!done) co_return std::nullopt;
  // The joined read may belong to another network: if it was started for A and this call asks for
  // B, the stored key is A and the cost is not used.
  if (s->key != key) co_return std::nullopt;
  co_return *done;
}

// ---- the experiment gate's cache -------------------------------------------

GateCostCache::GateCostCache(NetworkCostReader reader, asio::any_io_executor executor)
    : _reader(std::move(reader)), _executor(std::move(executor)) {}

// A new key drops the cached answer and raises the generation. A read begun at generation 4 finds
// 5 when it ends and stores nothing, so one network's cost is not kept for another.
void GateCostCache::_takeKey(const std::optional<std::string>& key) {
  if (key == _s->key) return;
  _s->key = key;
  _s->metered.reset();
  _s->readAt.reset();
  ++_s->generation;
}

void GateCostCache::seed(const std::optional<std::string>& key, const std::optional<NetworkCost>& cost,
                         CostTime readAt) {
  _takeKey(key);
  // An unknown cost stays unknown: "not metered" would let tests spend a
  // metered link's bytes.
  _s->metered = cost ? std::optional<bool>(cost->metered || cost->dataSaver) : std::nullopt;
  // The time of the original reading, not of this call, so seeding does not make an old answer
  // look fresh.
  _s->readAt = readAt;
}

// Does not wait. None means unknown or still being read, and a later call may have the answer.
std::optional<bool> GateCostCache::savingNow(const std::optional<std::string>& key) {
  _takeKey(key);
  // A fresh but unknown answer is returned as it is, so a failed read is not repeated until
  // `kFreshFor` has passed.
  if (_s->readAt && rt::Clock::wallNow() - *_s->readAt <= kFreshFor) return _s->metered;
  // Set before the spawn, so calls in the meantime start no second read. After a key change the
  // running read must end first; the next call then starts one for the new key.
  if (!_s->reading) {
    _s->reading = true;
    rt::spawn(_executor, _read(_reader, _s, _s->generation));
  }
  return std::nullopt;
}

asio::awaitable<void> GateCostCache::_read(NetworkCostReader reader, std::shared_ptr<State> s,
                                           std::int64_t generation) {
  std::optional<bool> metered;
  try {
    if (reader) {
      // The system saves data or the network is metered.
      if (auto cost = co_await reader()) metered = cost->metered || cost->dataSaver;
    }
  } catch (...) {
    // A failed read is an unknown cost, never "not metered".
  }
  // Comes before the generation check: an outdated read must also clear the mark, or no further
  // read would start.
  s->reading = false;
  if (s->generation != generation) co_return;
  s->metered = metered;
  s->readAt = rt::Clock::wallNow();
}

}  // namespace qb::app
