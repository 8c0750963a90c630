#pragma once

// Runs at most one throughput experiment per plan session: an automatic
// one once the session has been up a while and the tunnel is quiet, or one
// the user asks for. It decides when the test may start, runs it through
// runAutoExperiment, stores the ledger, keeps the result in the learning and
// logs one summary. A driver made with a bare run only keeps the older
// delayed-run life cycle.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/experiment/experiment_abort.hpp"
#include "qb_core/experiment/experiment_lifecycle.hpp"
#include "qb_core/experiment/tunnel_demand.hpp"
#include "qb_core/optimizer/auto_learning.hpp"
#include "qb_core/speed/throughput_run.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

// What the driver asks the controller about the live session.
struct ExperimentHost {
  std::function<VpnStatus()> status;
  std::function<bool()> live;
  std::function<bool()> busy;
  // Absent while the system has not answered.
  std::function<std::optional<bool>()> dataSavingNow;
  std::function<bool()> cpuRoom;
  std::function<std::optional<std::string>()> cpuRoomWhyNot;
  std::function<bool()> otherLoad;
  std::function<bool()> cpuUnattributed;
  std::function<bool()> cpuSampleNotQuiet;
  std::function<bool()> cpuRefusalIsEvidence;
  std::function<boost::asio::awaitable<bool>()> powerSaving;
  // Completes at the next engine status, or after the status wait.
  std::function<boost::asio::awaitable<void>()> nextStatus;
};

struct AutoExperimentTiming {
  std::chrono::milliseconds quietAfter{60'000};
  std::chrono::milliseconds userAfter{10'000};
  std::chrono::milliseconds tick{5'000};
  std::chrono::milliseconds giveUpAfter{600'000};
  std::chrono::milliseconds demandWindow{10'000};
  std::chrono::milliseconds statusWait{2'000};
  std::chrono::milliseconds cpuTrafficWindow{12'000};
};

using ExperimentCounterRead = std::function<boost::asio::awaitable<std::optional<TunnelCounters>>()>;
using ExperimentCarrierRead = std::function<ExperimentCarrier()>;
using ExperimentTestRunner = std::function<boost::asio::awaitable<ExperimentTestResult>(
    ExperimentTestPlan plan, ExperimentAbort abort, ExperimentCounterRead counters,
    ExperimentCarrierRead carrier, bool user)>;
using LearningChange = std::function<AutoLearning(AutoLearning)>;

// Everything a plan run hands its driver.
struct AutoExperimentSetup {
  std::optional<std::string> capRevision;
  EvidenceContext context;
  ExperimentHost host;
  std::map<AutoLane, AutoExperimentRequest> requests;
  std::uint64_t learningEpoch = 0;
  // Applies a change to the stored learning unless it was reset since.
  std::function<void(const LearningChange& change, std::uint64_t since)> updateLearning;
  std::function<ExperimentLedger(MillisTime now)> loadLedger;
  std::function<void(const ExperimentLedger&)> saveLedger;
  std::function<std::string()> newId;
  std::function<MillisTime()> clock;
  std::function<void(const ExperimentRun&, const AutoExperimentRequest&)> onResult;
  std::string planId;
  std::optional<AutoExperimentRequest> request;
  ExperimentTestRunner runner;
  std::string accountScope;
  AutoExperimentTiming timing;
  std::function<void(const std::string&)> log;
  // The host's log scrubber: texts of the test pass through it.
  std::function<std::string(std::string_view)> scrub;
};

// The reasons a finished test's result was not kept.
std::string whyNotKept(const AutoExperimentRequest& request,
                       const std::optional<ExperimentTestResult>& result,
                       const std::optional<std::string>& afterWaitWhy);
// What a finished test tells the stall logic, or none.
std::optional<ThroughputResult> experimentStallInput(const ExperimentRun& run);
// A witness's rate in bit/s.
double witnessRateBps(const ThroughputWitness& witness);

class AutoExperimentDriver {
 public:
  // One run; every wait in it races the token.
  using Run = std::function<boost::asio::awaitable<void>(ExperimentAbort abort)>;

  AutoExperimentDriver(boost::asio::any_io_executor executor, Run run);
  AutoExperimentDriver(boost::asio::any_io_executor executor, AutoExperimentSetup setup);
  AutoExperimentDriver(const AutoExperimentDriver&) = delete;
  AutoExperimentDriver& operator=(const AutoExperimentDriver&) = delete;
  ~AutoExperimentDriver();

  // Takes the intent to measure the connected session: one run starts after
  // the delay. Ignored once stopped or while an intent is held.
  void schedule(std::chrono::milliseconds delay);
  // A status other than connected while an intent is held raises the
  // current run's token.
  void onStatus(const VpnStatus& status);
  // Another test begins: the run under way, if any, is aborted.
  void abortIfRunning();
  // Final: marks the driver stopped, cancels its timer and raises the
  // current run's token. Safe at any time, any number of times.
  void stop();

  // The plan's connect: arms the driver once; a second connect gives up.
  void onConnected(const AutoIntent& intent, std::optional<AutoLane> lane);
  // An automatic test is still to come on this session.
  bool automaticTestPending() const noexcept;
  // Asks for a user-started test; a second ask joins the first. Completes
  // with the run, or with nothing when no test ran.
  boost::asio::awaitable<std::optional<ExperimentRun>> startUser();
  bool userTestOffered() const noexcept;
  const TunnelDemand& demand() const noexcept;
  const std::optional<AutoExperimentRequest>& request() const noexcept;
  std::optional<ExperimentRefusal> refusal() const noexcept;

  bool stopped() const noexcept;
  bool holdsIntent() const noexcept;
  bool running() const noexcept;
  // The token of the run under way.
  std::optional<ExperimentAbort> currentAbort() const;

 private:
  struct State;
  static boost::asio::awaitable<void> runAfter(std::shared_ptr<State> s, std::chrono::milliseconds delay);

  std::shared_ptr<State> _s;
};

}  // namespace qb
