/*
 * Turns the command line into a connect and sees it through to a report or a failure. runConnect()
 * reads the options and credentials, opens the helper, refuses when a tunnel is already busy and
 * asks for the helper's capabilities. It then picks the road: the helper's own plan walk where
 * that is offered and the user made no transport or mode choice, otherwise plainRoad(), which
 * plans, sends and retries one attempt at a time. The start time taken early and the timeout bound
 * the planning, the pauses and the waits of that loop together.
 */
#include <algorithm>
#include <charconv>

#include "cli/connect/connect_auto.hpp"
#include "cli/connect/connect_run.hpp"
#include "cli/print/status_output.hpp"
#include "cli/print/terminal_text.hpp"
#include "cli/shell/command.hpp"
#include "cli/shell/command_base.hpp"
#include "cli/shell/engine_link.hpp"
#include "cli/shell/exit_codes.hpp"
#include "cli/shell/session_mark.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::cli {

namespace {

constexpr int kDefaultTimeoutSec = 60;
constexpr int kRestrictedTimeoutSec = 240;
// How many failed ports one stretch of attempts may skip before the failure goes to the retry
// rules; restricted mode allows more.
constexpr std::size_t kPortSkipCap = 2;
constexpr std::size_t kRestrictedPortSkipCap = 6;
constexpr int kAccountTries = 4;
constexpr auto kAccountTryPause = std::chrono::seconds(3);
constexpr auto kCapabilitiesLimit = std::chrono::seconds(5);

std::string resolverList() {
  std::string out;
  for (const auto& r : buildSettings().publicResolvers) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// Returns 0 when the option was not given, which is unambiguous because a given 0 is refused. The
// whole text must be a number: "60s" fails as characters remain, and a value too large for an int
// fails with a range error.
int readTimeout(const CommandContext& ctx) {
  auto text = ctx.args.value("timeout");
  int value = 0;
  if (text) {
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || p != end || value <= 0)
      throw UsageError("--timeout must be a positive number", ctx.usage());
  }
  return value;
}

// Sets timeoutSec besides returning the options, because the default timeout depends on whether
// the choices add up to restricted mode.
ConnectOptions readOptions(CommandContext& ctx, int& timeoutSec) {
  const int timeout = readTimeout(ctx);
  std::optional<std::vector<std::string>> parsed;
  if (auto text = ctx.args.value("transports")) {
    try {
      parsed = parseTransportNames(*text);
    } catch (const TransportListError& e) {
      throw UsageError("--transports: " + std::string(e.what()), ctx.usage());
    }
  }
  // A list of tcp alone is the same as --tcp-only and is not kept as a transport list. "tcp,udp"
  // instead turns restricted mode on and is passed on as given.
  const bool tcpAlone = parsed && parsed->size() == 1 && parsed->front() == "tcp";
  ConnectOptions o;
  auto server = ctx.args.value("server").value_or("auto");
  if (server != "auto" && server != "buc-1" && server != "buc-2")
    throw UsageError("\"" + shownText(server) + "\" is not an allowed value for option \"server\".",
                     ctx.usage());
  o.server = server == "buc-1"   ? ServerChoice::buc1
             : server == "buc-2" ? ServerChoice::buc2
                                 : ServerChoice::automatic;
  // The option speaks of protection and the field of public DNS, so the value is inverted.
  o.publicDns = !ctx.args.flag("security");
  o.killSwitch = ctx.args.flag("kill-switch");
  o.proxyFallback = ctx.args.flag("proxy-fallback");
  o.tcpOnly = ctx.args.flag("tcp-only") || tcpAlone;
  o.restricted = ctx.args.flag("restricted") || (parsed && !tcpAlone);
  if (parsed && !tcpAlone) o.transports = parsed;
  o.proxy = proxyFor(ctx);
  // The user's own value comes first, then the mode's default: 240 s for restricted, 60 s
  // otherwise.
  timeoutSec = timeout > 0 ? timeout : o.restricted ? kRestrictedTimeoutSec : kDefaultTimeoutSec;
  return o;
}

// The account check after a restricted connect: the tunnel may be what lets
// the account service through, so it is asked a few times.
boost::asio::awaitable<void> verifyAccount(ConnectRun& run) {
  // Each try is preceded by its pause, so four tries without a verdict take at least 12 s. Results
  // other than a login or a clear rejection are simply tried again.
  for (int i = 0; i < kAccountTries; ++i) {
    co_await rt::sleepFor(kAccountTryPause);
    auto result = co_await run.deps().accountApi->login(run.credentials.user, run.credentials.password,
                                                        run.options.proxy);
    if (std::holds_alternative<LoginOk>(result)) {
      run.accountVerified = true;
      co_return;
    }
    if (std::holds_alternative<InvalidCredentials>(result)) {
      // A failed disconnect is swallowed so that the user still gets the real reason, the rejected
      // credentials.
      try {
        co_await run.link->call("disconnect");
      } catch (const std::exception&) {
      }
      throw CliFailure(kExitNotLoggedIn, "the account rejected the username or password; disconnected",
                       "invalid_credentials");
    }
  }
  // No verdict is not a failure: the session stays up and accountVerified is left as it was.
  run.note("Warning: the account could not be checked yet.");
}

// Makes one plan in the mode the options ask for and has no time limit of its own; the main loop
// goes through boundedPlan() for that. `demote` and `skipPorts` carry what earlier attempts
// taught.
boost::asio::awaitable<ConnectPlan> planOnce(ConnectRun& run, std::optional<std::string> demote,
                                             std::set<int> skipPorts) {
  const ConnectRoadDeps road = roadDeps(run.deps());
  if (run.options.restricted) {
    // The note function holds the run by reference, which works because the run outlives this
    // awaited step.
    NoteFn note = [&run](const std::string& text) { run.note(text); };
    auto step = planRestricted(road, run.options, std::move(demote), run.caps, note, run.credentials.password,
                               run.credentials.user, std::move(skipPorts));
    co_return co_await onRoad(std::move(step));
  }
  auto step = planConnect(road, run.options, std::move(demote), run.caps, run.credentials.password,
                          run.credentials.user, std::move(skipPorts));
  co_return co_await onRoad(std::move(step));
}

// A planning bounded by the time left of the deadline.
boost::asio::awaitable<ConnectPlan> boundedPlan(ConnectRun& run, std::optional<std::string> demote,
                                                std::set<int> skipPorts) {
  // Checked before planning starts, so a spent deadline is reported as such and not as a planning
  // that was cut short.
  const auto left = run.left();
  if (left <= LoopDuration::zero()) throw run.expired("before the next attempt");
  auto plan = co_await rt::tryWithTimeout(planOnce(run, std::move(demote), std::move(skipPorts)), left);
  if (!plan) throw run.expired("while trying servers and ports");
  co_return std::move(*plan);
}

// Loops over plan, send and judge. A refused port leads straight to a new plan, a retryable
// failure to a pause, and anything else ends the run with the failure of the last status. The loop
// is left through a connected status, either from an attempt or found after a pause.
boost::asio::awaitable<int> plainRoad(ConnectRun& run) {
  std::optional<std::string> demote;
  // Ports that failed since the last pause, which the next plan should avoid.
  std::set<int> skipPorts;
  std::optional<ConnectPlan> plan;
  std::optional<VpnStatus> status;
  // The status a pause left: none, or what the helper reached by itself.
  std::optional<VpnStatus> afterPause;
  bool paused = false;
  ExpiredFn waiting = [&run] { return run.expired("waiting for the tunnel"); };

  // Carries out a retry: the note, the wait, then a look at the helper.
  auto pause = [&](const RetryAfter& retry) -> boost::asio::awaitable<void> {
    run.note(retry.message);
    co_await rt::sleepFor(retry.wait);
    // After a pause the ports start afresh: one that failed before the wait may be planned again,
    // and the skip cap counts from zero.
    skipPorts.clear();
    // Named: g++ 12 destroys a temporary twice inside a co_await expression.
    OursFn ours = [request = plan->request](const VpnStatus& s) { return sentBy(s, request); };
    // The helper may have gone on by itself during the wait. The request just sent tells its
    // session from one started elsewhere, so this needs a plan to exist.
    afterPause = co_await engineAfterPause(run, run.left(), waiting, ours);
    // A retry without a demotion keeps the earlier one for the next plan.
    if (retry.demote) demote = retry.demote;
    paused = true;
  };

  for (;;) {
    // Three ways on after a pause: a connected status ends the loop, another status is judged like
    // the result of an attempt, and no status falls through to a new plan.
    if (paused) {
      paused = false;
      if (afterPause) {
        if (afterPause->state == VpnState::connected) {
          status = afterPause;
          break;
        }
        auto decision = decide(run, *afterPause, *plan);
        auto* retry = std::get_if<RetryAfter>(&decision);
        // A pause as long as the time left is refused too, since nothing would remain for an
        // attempt after it.
        if (!retry || retry->wait >= run.left()) throw failureFor(run.deps(), *afterPause, *plan);
        co_await pause(*retry);
        // Goes back to the top to look at what this further pause left, without planning or
        // sending in between.
        continue;
      }
    }
    plan = co_await boundedPlan(run, demote, skipPorts);
    run.note(plan->summaryLine());
    // Without waiting, the command ends after one plan and one call, so no port is skipped and no
    // retry is made.
    if (!run.ctx.args.flag("wait")) {
      co_await run.link->call("connect", plan->request.toMap());
      VpnStatus connecting;
      connecting.state = VpnState::connecting;
      report(run, *plan, connecting, std::nullopt);
      co_return kExitOk;
    }
    // Planning may have used up the deadline; less than a microsecond counts as nothing left, and
    // the request is not sent.
    if (run.left() < std::chrono::microseconds(1)) throw run.expired("before the attempt started");
    status = co_await connectAndWait(run, plan->request, run.left(), waiting);
    if (status->state == VpnState::connected) break;

    // With the plain cap of 2, ports 443 and 8443 may both be skipped; a third unreachable port
    // then goes to the retry rules.
    const std::size_t cap = run.options.restricted ? kRestrictedPortSkipCap : kPortSkipCap;
    const int port = plan->request.primary.port;
    // Another port is tried when the server was unreachable, the plan has at least two ports and
    // skipping is allowed. An error starting with "tls: install:" is kept out. The last test stops
    // a loop in which the planner returns a port that is already skipped.
    if (status->errorCode == "server_unreachable" &&
        !(status->errorMessage && status->errorMessage->starts_with("tls: install:")) &&
        skipPorts.size() < cap && plan->ports.size() >= 2 && !plan->noPortSkip && !skipPorts.contains(port)) {
      run.note("Port " + std::to_string(port) + " did not work; trying another port…");
      skipPorts.insert(port);
      // Plans again at once, without a pause; `paused` is still false, so the next round goes
      // straight to planning.
      continue;
    }
    // The retry rules see the failure once port skipping no longer applies.
    auto decision = decide(run, *status, *plan);
    auto* retry = std::get_if<RetryAfter>(&decision);
    if (!retry || retry->wait >= run.left()) throw failureFor(run.deps(), *status, *plan);
    co_await pause(*retry);
  }

  // Comes before the account check, so the session is already recorded when that check disconnects
  // and fails.
  sessionUp(run, *status);
  // Restricted mode connects without the account checks, so they are made up for here, through the
  // tunnel.
  if (run.options.restricted) co_await verifyAccount(run);
  std::optional<int> mtu;
  if (run.ctx.args.flag("mtu-test")) {
    // The server name goes in the place of the demotion, and no ports are skipped, as the failures
    // before the connect say nothing about this reconnect.
    ReplanFn replan = [&run](std::string server) { return planOnce(run, std::move(server), {}); };
    // The MTU step is given the full timeout again, not what is left of the first connect.
    auto outcome = co_await mtuStep(run, *plan, std::chrono::seconds(run.timeoutSec), replan);
    mtu = outcome.mtu;
    // An empty status means there is nothing newer to report, so the one from the connect stays.
    if (outcome.status) status = outcome.status;
  }
  report(run, *plan, *status, mtu);
  co_return kExitOk;
}

// Options are read before the credentials, so a wrong option fails before any password prompt and
// before the helper is opened.
boost::asio::awaitable<int> runConnect(CommandContext& ctx) {
  int timeoutSec = kDefaultTimeoutSec;
  ConnectOptions options = readOptions(ctx, timeoutSec);
  // Taken before the credentials are read, so time spent at a password prompt counts against the
  // deadline.
  const auto started = rt::LoopClock::now();
  Credentials credentials = credentialsFor(ctx);
  auto client = co_await openEngine(ctx.deps, true, ctx.socket);
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  auto body = [&ctx, client, options, credentials, timeoutSec,
               started](helper::HelperClient& link) -> boost::asio::awaitable<int> {
    auto now = co_await currentStatus(link);
    markSession(ctx.deps, now, credentials.user);
    // Refuses before anything is planned or sent, so a tunnel that is already up or on its way is
    // left alone.
    if (isBusy(now)) {
      auto server = serverById(now.serverId);
      throw CliFailure(kExitBusy,
                       "a tunnel is already " + std::string(name(now.state)) +
                           (server ? " (" + server->label + ")" : std::string()) +
                           ", started by the app or the CLI; run `quillbarrow disconnect` first",
                       "busy");
    }
    boost::json::value capsAnswer;
    try {
      // A local question: a helper that has not answered within a few
      // seconds (or the time left) has no answer, and the connect goes on.
      const auto left = std::chrono::seconds(timeoutSec) - (rt::LoopClock::now() - started);
      // At the start of a 60 s timeout the limit is 5 s; with 58 s gone it is 2 s. When the time
      // is already over it is 1 ms, so the call never gets a zero or negative limit.
      const auto limit = std::clamp<LoopDuration>(left, std::chrono::milliseconds(1), kCapabilitiesLimit);
      capsAnswer = co_await link.call("capabilities", {}, limit);
    } catch (const std::exception&) {
      capsAnswer = nullptr;  // no answer: no tuning, no transport choice
    }
    ConnectRun run{
        ctx,
        client,
        options,
        credentials,
        parseCapabilities(capsAnswer),
        timeoutSec,
        started,
        ConnectRetries(CliSessionMark::decode(ctx.deps.readState(kSessionMarkFile), credentials.user))};
    // Checked before the road is chosen, so a transport list the engine cannot follow ends in an
    // error and is not quietly ignored.
    if (options.transports && !run.caps.contains("transportSelect"))
      throw CliFailure(kExitUsage,
                       "this engine cannot select transports (its vpnclient races them all); connect without "
                       "--transports",
                       "unsupported");
    // Where the helper walks Automatic plans itself it gets the whole plan;
    // the user's own transport or mode choice keeps the plain road.
    if (!options.restricted && !options.tcpOnly && !options.transports) {
      // An empty gate means the helper's answer does not offer plans, and the run goes on to the
      // plain road.
      if (auto planCaps = autoPlanGate(capsAnswer, true)) {
        // Passed on only when the user gave one. Otherwise the plan's own deadline sets the
        // budget, not the 60 s default held in timeoutSec.
        std::optional<int> timeout;
        if (ctx.args.value("timeout")) timeout = timeoutSec;
        co_return co_await runAutoPlan(run, std::move(*planCaps), timeout);
      }
    }
    co_return co_await plainRoad(run);
  };
  auto op = withLink(client, std::move(body));
  co_return co_await std::move(op);
}

}  // namespace

// The help texts repeat limits set elsewhere in this code, such as the 60 and 240 s defaults and
// exit code 9, so a change to those values must be made here too.
CommandSpec connectCommand() {
  CommandSpec spec;
  spec.name = "connect";
  spec.help =
      "Connect like the app's Connect button: account check, the app's server race, the Automatic reference "
      "profile (or a plan where the engine runs plans).";
  using K = OptionSpec::Kind;
  spec.options = {
      {"server", 0, K::value,
       "Server; auto = as the app (the ranked endpoints raced, the first that answers).", "auto|buc-1|buc-2",
       false, false},
      {"security", 0, K::negatable,
       "Malware protection (protected DNS); --no-security disables malware protection (protected DNS) and "
       "uses "
       "public DNS (" +
           resolverList() + ").",
       "", true, false},
      {"kill-switch", 0, K::negatable, "Block traffic outside the tunnel while connected.", "", false, false},
      {"tcp-only", 0, K::flag, "Only plain TCP (no R-UDP, ICMP or DNS fallbacks).", "", false, false},
      {"transports", 0, K::value,
       "Only these transports (comma separated, as the app's manual transport choice); anything but tcp "
       "alone "
       "runs in restricted mode. Needs an engine that can select transports.",
       "tcp,udp,dns,icmp", false, false},
      {"restricted", 0, K::flag,
       "High restricted mode: skip the account checks, try every server and port (then R-UDP, DNS and ICMP "
       "where the engine can), check the account once connected.",
       "", false, false},
      {"wait", 0, K::negatable, "Wait until connected (or failed).", "", true, false},
      {"timeout", 0, K::value,
       "Overall deadline: the account checks, the server and port walk and the wait for the tunnel together; "
       "at the end the session is stopped and the exit code is 9. Default 60, with --restricted (or "
       "--transports beyond tcp) 240 so the DNS and ICMP fallbacks (about 107 s each) fit.",
       "seconds", false, false},
      {"mtu-test", 0, K::negatable,
       "Measure the path MTU once connected and reconnect once when it is much lower (as the app).", "", true,
       false},
  };
  // The shared options come after the command's own; proxyFor() and credentialsFor() take their
  // input from the same command context.
  for (auto& o : proxyOptions()) spec.options.push_back(o);
  for (auto& o : credentialOptions()) spec.options.push_back(o);
  spec.run = runConnect;
  return spec;
}

}  // namespace qb::cli
