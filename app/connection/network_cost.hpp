#pragma once

// Whether the present network is metered: NetworkManager's "Metered"
// property read through busctl, the controller's reading at a plan's connect
// (fresh for 60 s, awaited at most 1500 ms) and the experiment gate's own
// cache (fresh for 30 s). An unknown or failed read stays unknown: nothing
// here ever turns it into "not metered".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/command_runner.hpp"
#include "qb_core/optimizer/test_budget.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

struct NetworkCost {
  bool dataSaver = false;  // never set on Linux
  bool metered = false;
  bool limited = false;  // NetworkManager only guesses that it is metered

  // "NetworkCost(dataSaver false, metered true, limited false)"
  std::string toString() const;
  bool operator==(const NetworkCost&) const = default;
};

struct NetworkCostHash {
  std::size_t operator()(const NetworkCost& cost) const noexcept;
};

struct NetworkCostTiming {
  std::chrono::milliseconds atConnect{1500};
  std::chrono::seconds fresh{60};
};

// A pending reading: none when unknown or unreadable.
using NetworkCostReader = std::function<boost::asio::awaitable<std::optional<NetworkCost>>()>;

// busctl's limit; a killed busctl gets the runner's own wait to die.
inline constexpr std::chrono::seconds kBusctlLimit{2};

// busctl's form of NetworkManager's metered state ("u 1"), or none.
std::optional<NetworkCost> networkCostFromNetworkManager(std::string_view text);

// busctl with `args` through `runner`: its standard output when it exits 0
// within kBusctlLimit as UTF-8 text, else none (killed at the limit).
boost::asio::awaitable<std::optional<std::string>> runKilledAfter(CommandRunner& runner,
                                                                  std::vector<std::string> args);

// NetworkManager's metered state over the system bus; never throws.
boost::asio::awaitable<std::optional<NetworkCost>> readNetworkCost(CommandRunner& runner);

// readNetworkCost over a runner the reader keeps.
NetworkCostReader networkCostReader(std::shared_ptr<CommandRunner> runner);

// The budget signals of a reading; all unknown without one.
AutoBudgetSignals budgetSignalsOf(const std::optional<NetworkCost>& cost);

// The network key a reading is kept under: the fingerprint's id when it has a
// public prefix.
std::optional<std::string> costNetOf(const NetworkFingerprint& fingerprint);

using CostTime = std::chrono::system_clock::time_point;

// The controller's reading: the last cost, when and for which key it was read,
// and the one read in flight, which every caller joins.
class NetworkCostReading {
 public:
  // Results are cached only while `owner` is alive.
  NetworkCostReading(boost::asio::any_io_executor executor, NetworkCostReader reader,
                     rt::LifeToken::View owner, NetworkCostTiming timing = {});

  // The cached cost when `key` is given, is the cached key and was read at
  // most `fresh` ago.
  std::optional<NetworkCost> costFor(const std::optional<std::string>& key) const;
  // Starts the read, or joins the one in flight (whatever its key).
  rt::SharedTask<std::optional<NetworkCost>> read(const std::optional<std::string>& key);
  // The cost for `key` at connect: a fresh one at once, else the read's
  // result when it completes within `atConnect` for this key; none without a
  // key (the read goes on and fills the cache).
  boost::asio::awaitable<std::optional<NetworkCost>> costAtConnect(std::optional<std::string> key);

  const std::optional<NetworkCost>& cost() const noexcept { return _s->cost; }
  const std::optional<CostTime>& readAt() const noexcept { return _s->at; }
  const std::optional<std::string>& key() const noexcept { return _s->key; }
  bool reading() const noexcept { return _s->inFlight.has_value(); }
  const NetworkCostTiming& timing() const noexcept { return _timing; }

 private:
  struct State {
    std::optional<NetworkCost> cost;
    std::optional<CostTime> at;
    std::optional<std::string> key;
    std::optional<rt::SharedTask<std::optional<NetworkCost>>> inFlight;
  };
  static boost::asio::awaitable<std::optional<NetworkCost>> _run(NetworkCostReader reader,
                                                                 std::shared_ptr<State> s,
                                                                 rt::LifeToken::View owner,
                                                                 std::optional<std::string> key);

  boost::asio::any_io_executor _executor;
  NetworkCostReader _reader;
  rt::LifeToken::View _owner;
  NetworkCostTiming _timing;
  std::shared_ptr<State> _s = std::make_shared<State>();
};

// The experiment gate's cost cache.
class GateCostCache {
 public:
  static constexpr std::chrono::seconds kFreshFor{30};

  GateCostCache(NetworkCostReader reader, boost::asio::any_io_executor executor);

  // Puts a connect-time reading in; the flag is unknown without a cost.
  void seed(const std::optional<std::string>& key, const std::optional<NetworkCost>& cost, CostTime readAt);
  // Whether to save data now: the flag read at most 30 s ago for `key`;
  // otherwise unknown, with a read started when none is in flight.
  std::optional<bool> savingNow(const std::optional<std::string>& key);

  std::int64_t generation() const noexcept { return _s->generation; }
  bool reading() const noexcept { return _s->reading; }

 private:
  struct State {
    std::optional<std::string> key;
    std::optional<CostTime> readAt;
    std::optional<bool> metered;
    bool reading = false;
    std::int64_t generation = 0;
  };
  void _takeKey(const std::optional<std::string>& key);
  static boost::asio::awaitable<void> _read(NetworkCostReader reader, std::shared_ptr<State> s,
                                            std::int64_t generation);

  NetworkCostReader _reader;
  boost::asio::any_io_executor _executor;
  std::shared_ptr<State> _s = std::make_shared<State>();
};

}  // namespace qb::app
