#pragma once

// A session's statistics from its first connected status to its end
// (session_stats.cpp): the round-trip sampler and the checkpoints that write
// the summary into the record every 300 s, the check of the server's
// in-tunnel point that the sampler needs, the summary at the end, what the
// endpoint memory learns of it, the day bands of session outcomes, and the
// helper's journal read after an Automatic session. What it keeps is the
// session's (its timers, its sampler, its check); it reaches the rest
// through the controller's context, the quick test's notes of the test
// points, the plan gate (a metered session samples less), the MTU work
// (whether the session is live) and named hooks: the record's save, the
// endpoint memory's save, the journal read.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/controller_context.hpp"
#include "app/connection/session.hpp"
#include "qb_core/ranking/server_bands.hpp"
#include "qb_core/stats/session_stats.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

class MtuWork;
class PlanGate;
class SessionMeasure;

// Named for its work: `SessionStats` is the summary it writes.
class SessionStatsKeeper {
 public:
  struct Hooks {
    // The session's record stored; the endpoint memory saved soon.
    std::function<void(Session&)> save;
    std::function<void()> scheduleMemorySave;
    // Reads the host's journal for the account and stores what it taught.
    std::function<boost::asio::awaitable<void>(std::optional<std::string> accountScope)> ingestJournalFor;
  };
  struct Parts {
    SessionMeasure& measure;
    const PlanGate& planGate;
    const MtuWork& mtu;
  };
  SessionStatsKeeper(const ControllerContext& ctx, Parts parts, Hooks hooks);
  SessionStatsKeeper(const SessionStatsKeeper&) = delete;
  SessionStatsKeeper& operator=(const SessionStatsKeeper&) = delete;

  // On the first connected status: the round-trip sampler and the
  // checkpoints that write the summary into the record every 300 s.
  void startSessionStats(Session& session);
  void startRttSampler(Session& session, bool metered);
  void armCheckpoint(Session& session);
  // The server's in-tunnel point answered its check (kept per session: a
  // pass for good, a failure for 600 s).
  boost::asio::awaitable<bool> nodeCheckOk(std::shared_ptr<Session> session);
  // False, the record as it was, when the session is too short or too idle.
  bool summarise(Session& session);
  // Timers and view flags every time; once per session a connected one is
  // summarised, learned from and (`save`) saved. After disposal: timers only.
  void endSessionStats(Session& session, bool save = true);
  void stopSessionStats(Session& session);
  void learnSession(Session& session, const SessionStats& stats);
  // The server defaults to the record's; without one nothing is counted.
  void recordBand(const DiagnosticsEntry& entry, BandOutcome outcome,
                  const std::optional<std::string>& serverId = std::nullopt);
  // The journal read once, and again after 2 s while experiments wait for
  // their entries.
  boost::asio::awaitable<void> ingestAtSessionEnd(std::optional<std::string> accountScope);

 private:
  MillisTime _now() const { return _ctx.now(); }

  const ControllerContext& _ctx;
  SessionMeasure& _measure;
  const PlanGate& _planGating;
  const MtuWork& _mtu;
  Hooks _hooks;
};

}  // namespace qb::app
