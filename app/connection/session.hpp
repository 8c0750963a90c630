#pragma once

// One launched session, owned by the controller while it is the current one.
// Mutable: the status pipeline, the statistics and the set-up checks update
// it in place; its history record is replaced by updated copies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/controller_records.hpp"
#include "app/connection/one_shot_timer.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/connect_mode.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/stats/session_rtt_sampler.hpp"
#include "qb_core/stats/session_stats_collector.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

// What the tuning decision fixes for a session, beside its record and
// whether to measure it after connect.
struct SessionTuning {
  bool mtuPlanned = false;
  int mtu = 1500;
  bool liveMtu = false;
  bool mtuTrial = false;
  bool mtuVerify = false;
  bool measureMtu = false;
  bool viaProxy = false;
  std::optional<std::string> measureWhy;
  int portsLeft = 0;
  std::vector<FailedRoute> failedPorts;
  std::optional<Candidate> winner;
  std::optional<Stopwatch> sinceRace;  // a new one when absent
};

struct Session {
  Session(DiagnosticsEntry entry, bool measure, SessionTuning tuning = {})
      : entry(std::move(entry)),
        measure(measure),
        measureWhy(std::move(tuning.measureWhy)),
        measureMtu(tuning.measureMtu),
        mtuPlanned(tuning.mtuPlanned),
        mtuTrial(tuning.mtuTrial),
        mtuVerify(tuning.mtuVerify),
        liveMtu(tuning.liveMtu),
        mtu(tuning.mtu),
        winner(std::move(tuning.winner)),
        sinceRace(tuning.sinceRace.value_or(Stopwatch())),
        portsLeft(tuning.portsLeft),
        failedPorts(std::move(tuning.failedPorts)),
        viaProxy(tuning.viaProxy) {}

  // Launch facts.
  AttemptRef attempt;
  DiagnosticsEntry entry;
  std::int64_t generation = 0;
  Stopwatch sinceLaunch;
  ConnectMode mode = ConnectMode::normal;
  bool viaRemembered = false;
  bool viaTransports = false;
  bool viaCdn = false;
  std::optional<std::string> proxyText;
  std::vector<ServerEndpoint> endpoints;
  std::optional<std::string> sniFallback;
  bool seeded = false;
  bool sizesAsked = false;  // the connect asked for size negotiation
  std::optional<std::string> planId;
  // A plan's network; none: the session is never re-decided.
  std::optional<PlanNetworkKey> networkKey;
  bool planInput = false;  // the plan's facts are kept for later decisions
  std::optional<std::string> planFullServer;

  // MTU and measurement facts, as the tuning decision (or a plan) sets them.
  bool measure = false;  // the connect asked for a quick test
  std::optional<std::string> measureWhy;
  bool measureMtu = false;  // run the MTU ladder after connect (always in Automatic mode)
  bool mtuPlanned = false;  // the engine announced "mtu": it can probe
  bool mtuTrial = false;    // the requested MTU is a trial above the verified value
  bool mtuVerify = false;   // the MTU policy found a verification due
  bool liveMtu = false;     // the engine announced "setMtu": the MTU can change live
  int mtu = 1500;           // the ladder's top: the highest MTU it may try

  // Race facts.
  std::optional<Candidate> winner;
  Stopwatch sinceRace;
  int portsLeft = 0;
  std::vector<FailedRoute> failedPorts;
  bool viaProxy = false;

  // Life facts.
  bool connected = false;
  std::optional<VpnState> lastState;
  bool handshakeKept = false;
  bool routeNew = false;
  bool connectionsSeen = false;
  bool udpSeen = false;
  bool warming = false;

  // Statistics and set-up.
  SessionStatsCollector stats;
  TrafficWarmup warmup;
  bool statsEnded = false;
  std::optional<OneShotTimer> statsTimer;
  std::shared_ptr<SessionRttSampler> rttSampler;
  std::optional<SessionSetup> setup;
  std::optional<SetupInputs> setupInputs;
  std::optional<Stopwatch> setupClock;
  bool setupEnded = false;
  bool setupOk = false;
  std::optional<OneShotTimer> setupTimer;
  bool connectionsWaitOver = false;
  bool udpWaitOver = false;
  std::optional<OneShotTimer> connectionsTimer;
  std::optional<OneShotTimer> udpTimer;
  // The setup's outcome for a waiter; none while nobody waits.
  std::optional<rt::Completer<bool>> setupDone;
  std::optional<SizesState> sizesState;
  bool sizesNoted = false;
  std::optional<MillisTime> udpSeenAt;
  std::optional<std::string> checkServerId;
  bool checkOk = false;
  std::optional<MillisTime> checkedAt;
  bool reprobed = false;
  bool reprobeWanted = false;
  bool mtuTrialFailed = false;
  // A failed trial asked for the one reconnect with the verified value.
  bool trialReconnect = false;
  bool mtuLogged = false;
  bool stallNoted = false;
  // The MTU the ladder or a re-probe made live during the session.
  std::optional<int> tunnelMtu;
};

}  // namespace qb::app
