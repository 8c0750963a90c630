/*
 * Holds what the driver's public methods, its ticker and the run coroutine share. One part serves
 * the bare delayed run, the other the plan run, and an empty setup marks the first. The object
 * must be owned by a shared_ptr, because arm(), tick() and the gates call shared_from_this() to
 * keep it alive across waits. stopped is final, while started may be taken back after a refused
 * user test.
 */
#pragma once

// The driver's shared state, for its two source files only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb {

struct AutoExperimentDriver::State : std::enable_shared_from_this<AutoExperimentDriver::State> {
  // Limits the wait lines logged per driver; after six, lastWait() still follows the newest text.
  static constexpr int kMaxWaitLogs = 6;

  boost::asio::any_io_executor executor;
  // The older delayed-run life cycle.
  Run run;
  bool intent = false;
  std::unique_ptr<rt::Timer> timer;

  // The full driver.
  std::optional<AutoExperimentSetup> setup;
  std::optional<AutoIntent> connectIntent;
  std::optional<AutoLane> lane;
  std::optional<rt::LoopClock::time_point> connectedAt;
  TunnelDemand demand;
  std::optional<std::int64_t> firstSampleMs;
  std::optional<std::int64_t> lastSampleRelMs;
  rt::LoopClock::time_point lastSampleAt{};
  bool sawTraffic = false;
  std::unique_ptr<rt::Timer> ticker;
  // Raised by each cancelTicker(); a tick or loop holding an older number does nothing.
  std::uint64_t tickerGen = 0;
  std::optional<std::string> lastWaitKey;
  std::optional<std::string> lastWaitText;
  int waitLogs = 0;
  std::optional<std::string> afterWaitWhy;
  std::optional<std::string> gateWhy;
  // Set when start() begins and kept after an automatic run, which is what limits a session to
  // one.
  bool started = false;
  bool userRequested = false;
  std::shared_ptr<rt::Completer<std::optional<ExperimentRun>>> userDone;
  // Set when a run is turned down for a reason that leaves a user free to ask again; startUser()
  // and start() clear it.
  std::optional<ExperimentRefusal> refusal;

  bool stopped = false;
  bool running = false;
  std::optional<ExperimentAbort> abort;  // of the run under way

  void log(const std::string& line) const;
  void waiting(const std::string& key, const std::string& text);
  std::string lastWait() const;
  std::int64_t connectedMs() const;
  std::optional<double> demandBps() const;
  void cancelTicker();
  void giveUp();
  void completeUser(std::optional<ExperimentRun> run);
  void arm();
  void tick();
  std::optional<ExperimentWait> verdict(bool user) const;
  static boost::asio::awaitable<void> tickLoop(std::shared_ptr<State> s, std::uint64_t gen,
                                               rt::LoopClock::time_point armedAt);

  // The run (auto_experiment_run.cpp).
  static boost::asio::awaitable<void> start(std::shared_ptr<State> s, bool user);
  static AutoExperimentArgs argsFor(const std::shared_ptr<State>& s, bool user,
                                    const ExperimentLedger& ledger, MillisTime now);
  boost::asio::awaitable<bool> gate(bool user);
  boost::asio::awaitable<bool> afterWait(bool user);
  std::optional<std::string> quietWhy(bool withRate) const;
  void noteCpuRefused();
  std::string stateKey() const;
  void keep(const ExperimentRun& run);
  std::string scrubbed(const std::string& text) const;
};

}  // namespace qb
