#pragma once

// The connection controller's components and how they are wired to each
// other and to the controller. Only the controller's own sources, the test
// view and the benches and tools that reach a component include it; the
// screens see the controller's header alone, so a change to a component
// rebuilds the controller, not every screen.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/connection/account_checks.hpp"
#include "app/connection/attempt_slot.hpp"
#include "app/connection/connect_road.hpp"
#include "app/connection/connect_sequence.hpp"
#include "app/connection/connect_tuning.hpp"
#include "app/connection/connection_controller.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/endpoint_sweep.hpp"
#include "app/connection/engine_errors.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/held_resume.hpp"
#include "app/connection/latency_measure.hpp"
#include "app/connection/line_test_steps.hpp"
#include "app/connection/mtu_memory.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/plan_experiments.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/plan_redecide.hpp"
#include "app/connection/remembered_routes.hpp"
#include "app/connection/restricted_mode.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session.hpp"
#include "app/connection/session_end.hpp"
#include "app/connection/session_launch.hpp"
#include "app/connection/session_measure.hpp"
#include "app/connection/session_stats.hpp"
#include "app/connection/setup_readiness.hpp"
#include "app/connection/sign_in.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_notes.hpp"
#include "app/connection/status_pipeline.hpp"
#include "app/connection/test_now.hpp"
#include "app/connection/tuning_providers.hpp"

namespace qb::app {

// Built in the controller's constructor, in this order: a component handed
// one built after it only keeps the reference.
struct ConnectionController::Parts {
  explicit Parts(ConnectionController& c) : c(c) {}

  // The hooks each component is built with, each made in its flow's file:
  // what the road, its pick and its launch ask of the flows beside them
  // (road_hooks.cpp), the plan path's, the experiments' and the
  // re-decision's (plan_hooks.cpp), sign-in's (account.cpp), the rest
  // (connection_controller.cpp).
  EndpointPickHooks pickHooks();
  SessionLaunchHooks launchHooks();
  ConnectRoadHooks roadHooks();
  RestrictedModeHooks restrictedHooks();
  MtuWorkHooks mtuHooks();
  StatusNotesHooks notesHooks();
  SignInHooks signInHooks();
  EngineErrorsHooks errorHooks();
  PlanRedecideHooks redecideHooks();
  PlanPathHooks planHooks();
  PlanExperimentsHooks experimentHooks();
  StatusPipelineHooks pipelineHooks();
  // What the network fingerprints read of the tunnel.
  FingerprintTunnel fingerprintTunnel() const;
  // Stores the session's record in the history while mounted; a store that
  // fails is logged, the pipeline goes on.
  void save(Session& session);
  void scheduleMemorySave();

  ConnectionController& c;
  // What the components reach of the controller.
  ControllerContext ctx{c._deps,
                        c._life,
                        [this]() -> const ConnectionViewState& { return c.state(); },
                        [this](const ConnectionViewState::Changes& changes) { c._publish(changes); },
                        [this]() -> const VpnStatus& { return display.status(); },
                        [this]() -> const std::shared_ptr<Session>& { return slot.session(); },
                        [this] { return c.mounted(); },
                        [this] { return slot.generation(); },
                        [this](const AttemptRef& attempt) { return slot.mayDispatch(attempt); },
                        [this](AttemptRef attempt, RouteSet skip) {
                          return road.connect(std::move(attempt), std::move(skip));
                        }};
  // The network fingerprints; it reads the tunnel through `fingerprintTunnel`.
  NetworkFingerprints fingerprintCache{c._deps, c._life, [this] { return fingerprintTunnel(); }};
  // The server directory and its fetches.
  DirectoryKeeper directories{c._deps, c._life};

  // The engine's status and the optimistic display over it.
  StatusDisplay display{ctx};
  // The notes of every status: warm-up, CPU samples, UDP watch, sizes.
  StatusNotes notes{ctx, slot, notesHooks()};

  // The generation, the attempt, the session, the connected intent and the
  // session's end.
  AttemptSlot slot{[this] { return c.mounted(); }};

  // Held kill switch and reconnect.
  HeldResume heldResume;
  // The retries after engine errors.
  ErrorRetries retries{ctx};

  // The account checks.
  AccountChecks accounts{ctx,
                         {[this] { return signIn.proxy(); }, [this] { return c.refreshAccount(); },
                          [this](const AccountInfo& account, const Credentials& credentials,
                                 const std::optional<ProxyConfig>& proxy) {
                            signIn.saveAccount(account, credentials.username);
                            directories.maybeFetchDirectory(account, credentials, proxy);
                          },
                          [this] { slot.clearIntent(); }}};
  // Sign-in and sign-out, the check beside a fast connect, the keyring.
  SignIn signIn{ctx, {accounts, directories}, signInHooks()};
  // What an engine error does; its retries are `retries`'.
  EngineErrors errors{ctx, {retries, accounts}, errorHooks()};

  // The route choice: restricted mode, the remembered route, the CDN lane.
  RouteChoice routes{ctx};
  // The MTU measurements of this run of the app, per network.
  MtuMemory mtuMemory;
  // The direct pick and the reads of the endpoints the route flows share.
  EndpointPick pick{ctx, {directories, retries}, pickHooks()};
  // The launch of a pick and the engine's capabilities.
  SessionLaunch launch{ctx, {routes, directories, fingerprintCache}, launchHooks()};
  // The road's steps over the launch; the pick and the flows it hands to
  // stay in the controller.
  ConnectRoad road{ctx, {launch, retries, routes, display, accounts}, roadHooks()};
  // Restricted mode over the route choice.
  RestrictedMode restricted{
      ctx,
      {routes, road, pick, launch, retries, accounts, signIn, fingerprintCache, directories},
      restrictedHooks()};
  // The route memory of restricted mode.
  RememberedRoutes remembered{ctx, {routes, pick, launch, restricted, signIn, fingerprintCache}};
  // The tuning decision and the MTU seed; the launch asks it through its hooks.
  ConnectTuning tuning{ctx, {launch, mtuMemory}, {[this] { return notes.thermalHint(); }}};
  // The after-connect work and the MTU of a live session.
  MtuWork mtu{ctx, {tuning, mtuMemory}, mtuHooks()};
  // The session's setup readiness; its own timers check again through it.
  SetupReadiness setup{ctx, {display, launch}, {[this](Session& session, const VpnStatus& status) {
                         setup.checkSetup(session, status);
                       }}};
  // The engine's status stream and what each status does.
  StatusPipeline pipeline{ctx, {display, notes, mtu, retries, routes, road, heldResume}, pipelineHooks()};
  // The passive endpoint sweep and its scheduler.
  EndpointSweep sweeps{ctx, {display, retries, signIn, fingerprintCache, pick}};

  // The Automatic plan path: the plan run and the user test's reconnect.
  PlanPath planPath{ctx,
                    {road, pick, launch, tuning, mtu, display, notes, retries, signIn, directories,
                     fingerprintCache, pipeline, planGating},
                    planHooks()};
  // The plan gate, the network cost and the gate's cache.
  PlanGate planGating{ctx, {planPath.run()}};
  // The line test's target and path MTU; the plan gate through `PlanGate::gate`.
  LineTestSteps lineTest{ctx,
                         {pick, planPath, retries, fingerprintCache, directories},
                         {[this](const AppSettings& settings) { return planGating.gate(settings); }}};
  // The re-decision of a plan on a new network.
  PlanRedecide redecision{ctx, {planPath.run(), planGating}, redecideHooks()};
  // The speed experiments of a plan run and the user's speed test.
  PlanExperiments experiments{
      ctx, {planPath, display, notes, tuning, pick, mtu, planGating, pipeline}, experimentHooks()};
  std::optional<SystemNetwork> systemNetwork;
  // The quick test, the test points' holds, the stalls, "testing".
  SessionMeasure measures{
      ctx,
      {pick, tuning, mtu, planGating, pipeline},
      {[this]() -> PlanRun* {
         const auto& run = planPath.run();
         return run ? &*run : nullptr;
       },
       [this] { return experiments.userTestRunning(); }, [this](Session& session) { save(session); }}};
  // A session's statistics: the sampler, the checkpoints, the summary.
  SessionStatsKeeper stats{
      ctx,
      {measures, planGating, mtu},
      {[this](Session& session) { save(session); }, [this] { scheduleMemorySave(); },
       [this](std::optional<std::string> scope) { return planPath.ingestJournalFor(std::move(scope)); }}};
  // The entry of the connect road and the hand-over of its session.
  ConnectSequence sequence{ctx,
                           {slot, road, pipeline, display, retries, routes, ends},
                           {[this](Session& session, bool save) { stats.endSessionStats(session, save); }}};
  // The disconnect, the reconnects and the kill switch's settings change.
  SessionEnd ends{ctx,
                  {slot, sequence, road, pipeline, display, retries, routes, restricted, planPath, heldResume,
                   signIn, mtuMemory}};
  // The settings page's latencies.
  LatencyMeasure latencies{ctx, {pick, signIn, fingerprintCache}};
  // Test now.
  TestNow testNow{ctx,
                  {measures, mtu, tuning, mtuMemory, planGating, pick, routes, fingerprintCache, retries},
                  {[this] { return planPath.runAutoUserTest(); }, [this] { return ends.reconnectForMtu(); },
                   [this] { planPath.forgetUserTestReconnect(); }}};
};

}  // namespace qb::app
