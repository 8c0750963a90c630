/*
 * Turns the end of a connection attempt into what the user sees, and into the decision whether to
 * try again. A status is reduced to one error code and classified with what the plan knows about
 * the account; the class then feeds both the retry decision and the failure with its exit code. On
 * success the session is recorded, and the result is handed to the output as JSON fields and as
 * text lines. Retries and the account check live in the ConnectRun passed in.
 */
#include "cli/connect/connect_run.hpp"
#include "cli/print/status_output.hpp"
#include "cli/shell/exit_codes.hpp"
#include "cli/shell/session_mark.hpp"
#include "qb_core/ranking/error_classifier.hpp"

namespace qb::cli {

namespace {

constexpr const char* kSessionsLimitText =
    "the subscription allows no more simultaneous connections; disconnect another device and try again";
// This text and the three below are compared with the status's whole error message, so a changed
// character here makes engineFailure miss the case and fall through to a more general text.
constexpr const char* kCannotVerifyName =
    "tls: the VPN client cannot verify the server name; reinstall or update the app";
constexpr const char* kNoNameToVerify = "tls: no server name to verify for this server; update the app";
constexpr const char* kUnprotectedPort =
    "the VPN client cannot protect its management port; reinstall or update the app";
constexpr const char* kFirewallOff =
    "Windows Firewall is off or managed by another program, so the kill switch cannot block traffic";

MillisTime wallNow(const CliDeps& deps) { return std::chrono::floor<std::chrono::milliseconds>(deps.now()); }

}  // namespace

std::string errorCodeOf(const VpnStatus& status) {
  if (status.autoEvent && status.autoEvent->errorCode) return *status.autoEvent->errorCode;
  return status.errorCode.value_or("internal");
}

ErrorClass classOf(const CliDeps& deps, const VpnStatus& status, const ConnectPlan& plan) {
  std::optional<std::int64_t> sessions;
  // The session count goes to the classifier only when the plan has both apiOkAt and an account;
  // otherwise it gets none, not zero.
  if (plan.apiOkAt && plan.account) sessions = plan.account->sessions;
  return ErrorClassifier::classify(plan.apiOkAt, errorCodeOf(status), wallNow(deps), sessions,
                                   plan.request.proxy.has_value());
}

// The order of the tests decides: a broken install wins over every code, then come the fixed
// messages of an "internal" error, then the capacity class, then the table by code. So
// "auth_failed" classed as capacity ends as "sessions_limit" with kExitFailed, not with
// kExitNotLoggedIn.
CliFailure engineFailure(const VpnStatus& status, ErrorClass cls) {
  const std::string code = status.errorCode.value_or("internal");
  const auto& message = status.errorMessage;
  // A message "timed out" gives "the proxy failed (timed out)"; an empty or fixed text adds
  // nothing.
  const std::string suffix =
      message && !message->empty() && !isFixedText(*message) ? " (" + *message + ")" : std::string();
  const bool internal = code == "internal";
  if (isBrokenInstall(message))
    return CliFailure(kExitFailed,
                      "the app's security files are missing or damaged, so it cannot check the servers' "
                      "certificates and will not connect. Reinstall Quillbarrow, then connect again",
                      "broken_install");
  if (internal && (message == kCannotVerifyName || message == kNoNameToVerify))
    return CliFailure(
        kExitFailed,
        "the VPN component installed on this computer is outdated and cannot verify that it is "
        "talking to a Quillbarrow server, so it will not connect. Reinstall or update Quillbarrow",
        "client_cannot_verify_name");
  if (internal && message == kUnprotectedPort)
    return CliFailure(kExitFailed,
                      "the VPN component installed on this computer is outdated or damaged, so it will not "
                      "connect. Reinstall or update Quillbarrow",
                      "client_unprotected");
  if (internal && message == kFirewallOff)
    return CliFailure(
        kExitFailed,
        "Windows Firewall is off or managed by another program, so the kill switch cannot block "
        "traffic. Turn Windows Firewall on to connect with --kill-switch",
        "firewall_off");
  if (internal && message == "vpn_component_failed")
    return CliFailure(kExitFailed,
                      "the VPN component failed to start. If another copy of the app is installed, remove it "
                      "and reopen Quillbarrow",
                      "vpn_component_failed");
  // "server_busy" is kept out so that a full server gets its own row below instead of the advice
  // to disconnect a device.
  if (cls == ErrorClass::capacity && code != "server_busy")
    return CliFailure(kExitFailed, kSessionsLimitText + suffix, "sessions_limit");
  struct Row {
    const char* code;
    int exit;
    const char* text;
  };
  static const Row rows[] = {
      {"auth_failed", kExitNotLoggedIn, "the VPN server rejected the credentials"},
      {"access_denied", kExitAccessDenied,
       "the VPN server refused access; this device may be held back for a few minutes after a disconnect, "
       "so try again shortly"},
      {"remote_disconnect", kExitFailed,
       "this session was disconnected from the website or by an administrator; run `quillbarrow connect` to "
       "connect again"},
      {"sessions_limit", kExitFailed, kSessionsLimitText},
      {"server_busy", kExitFailed, "the server is full and stayed full after the retries; try again later"},
      {"server_unreachable", kExitNoServer, "the server could not be reached"},
      {"proxy_failed", kExitProxyFailed, "the proxy failed"},
      {"permission_denied", kExitFailed, "the system did not allow the VPN to start (permission denied)"},
      {"engine_missing", kExitEngine, "the VPN engine is missing"},
  };
  for (const auto& row : rows)
    if (code == row.code) return CliFailure(row.exit, row.text + suffix, code);
  // A status without a code counts as "internal", so a plain stop ends here and not at "could not
  // start".
  if (internal && status.state == VpnState::disconnected)
    return CliFailure(kExitFailed, "the tunnel was stopped before it connected", "disconnected");
  if (!internal) return CliFailure(kExitFailed, "the connection failed" + suffix, code);
  return CliFailure(kExitFailed, "the VPN could not start; try again" + suffix, "internal");
}

// engineFailure reads status.errorCode and not the event, so when the judged code came from the
// event, or no code was set, it gets a copy that carries the code. An event with "proxy_failed" on
// a status without a code thus ends with kExitProxyFailed, unless its class is capacity.
CliFailure failureFor(const CliDeps& deps, const VpnStatus& status, const ConnectPlan& plan) {
  const std::string code = errorCodeOf(status);
  VpnStatus judged;
  judged.state = status.state;
  judged.serverId = status.serverId;
  judged.errorMessage = status.errorMessage;
  judged.errorCode = code;
  // The class is taken from the original status, because the copy has no autoEvent.
  return engineFailure(code == status.errorCode ? status : judged, classOf(deps, status, plan));
}

// Maps what the status names to a server id of the plan, since that may be a dialled address or a
// host. An endpoint's dial gives its serverId, the primary's host gives the primary's id, and so
// does a name that matches nothing.
std::string serverOf(const VpnStatus& status, const ConnectPlan& plan) {
  const auto& r = plan.request;
  std::vector<std::string> known{r.primary.id, r.fallback.id};
  if (r.endpoints)
    for (const auto& c : *r.endpoints) known.push_back(c.endpoint.serverId);
  if (r.autoPlan)
    for (const auto& stage : r.autoPlan->stages)
      for (const auto& t : stage.targets) known.push_back(t.serverId);
  std::optional<std::string> fromEvent = status.autoEvent ? status.autoEvent->serverId : std::nullopt;
  const std::optional<std::string>* looks[] = {&fromEvent, &status.serverId};
  // The event's id is tried in full before the status's; one that matches nothing does not end the
  // search.
  for (const auto* id : looks) {
    if (!*id) continue;
    if (std::find(known.begin(), known.end(), **id) != known.end()) return **id;
    if (r.endpoints)
      for (const auto& c : *r.endpoints)
        if (c.endpoint.dial == **id) return c.endpoint.serverId;
    if (**id == r.primary.host) return r.primary.id;
  }
  return r.primary.id;
}

RetryDecision decide(ConnectRun& run, const VpnStatus& status, const ConnectPlan& plan) {
  // Answered before run.retries is asked, so these failures never reach it.
  if (isBrokenInstall(status.errorMessage) || isFixedText(status.errorMessage)) return NoRetry{};
  return run.retries.after(run.options.server == ServerChoice::automatic, classOf(run.deps(), status, plan),
                           errorCodeOf(status), wallNow(run.deps()), serverOf(status, plan));
}

void sessionUp(ConnectRun& run, const VpnStatus& status) {
  // One reading serves both, so the retries and the mark file carry the same moment.
  const auto now = wallNow(run.deps());
  run.retries.connected(now);
  run.deps().writeState(kSessionMarkFile,
                        CliSessionMark::encode(now, run.credentials.user, status.connectedSince));
}

void report(ConnectRun& run, const ConnectPlan& plan, const VpnStatus& status, std::optional<int> mtu,
            std::optional<std::string> connectedLine) {
  const auto& r = plan.request;
  if (plan.proxyBypassed)
    run.note("Warning: the proxy failed" +
             (plan.proxyCheck ? " (" + std::string(proxyCheckName(*plan.proxyCheck)) + ")" : std::string()) +
             "; connected directly.");
  // A restricted plan checks the account only once the tunnel is up: warn
  // only when that check did not get through either.
  if (!plan.account && !run.accountVerified)
    run.note("Warning: the account could not be checked (" + run.deps().accountHost + " unreachable).");

  // When this finds nothing, the host and label below come from the plan's primary.
  const auto known = serverById(status.serverId);
  auto map = statusJson(status);
  map["server"] = status.serverId.value_or(r.primary.id);
  map["host"] = known ? known->host : r.primary.host;
  map["port"] = r.primary.port;
  // Without a proxy the key is still written, as null.
  map["proxy"] = r.proxy ? boost::json::value(r.proxy->host() + ":" + std::to_string(r.proxy->port()))
                         : boost::json::value(nullptr);
  map["proxyBypassed"] = plan.proxyBypassed;
  map["killSwitch"] = r.killSwitch;
  map["publicDns"] = r.dnsOverride.has_value();
  map["mtu"] = mtu ? boost::json::value(*mtu) : boost::json::value(nullptr);
  boost::json::object latency;
  // Whole milliseconds, cut and not rounded: 12.9 ms becomes 12. A server without a time stays in
  // the map as null.
  for (const auto& [id, time] : plan.latencies)
    latency[id] =
        time ? boost::json::value(std::chrono::duration_cast<std::chrono::milliseconds>(*time).count())
             : boost::json::value(nullptr);
  map["latencyMs"] = std::move(latency);

  std::vector<std::string> lines;
  const std::string primaryName = r.primary.label.empty() ? r.primary.id : r.primary.label;
  // The caller's own line counts only for a connected status.
  if (status.state == VpnState::connected && connectedLine) {
    lines.push_back(*connectedLine);
  } else if (status.state == VpnState::connected) {
    lines.push_back("Connected to " + (known ? known->label : primaryName) + " (" +
                    (known ? known->host : r.primary.host) + ":" + std::to_string(r.primary.port) + ").");
  } else {
    lines.push_back("Connecting to " + primaryName + " (" + r.primary.host + ":" +
                    std::to_string(r.primary.port) + "); see `quillbarrow status`.");
  }
  std::string dns =
      r.dnsOverride ? "public (" + joined(*r.dnsOverride, ", ") + ")" : "Quillbarrow protected DNS";
  lines.push_back("Kill switch " + std::string(r.killSwitch ? "on" : "off") + "; DNS: " + dns +
                  (r.proxy ? "; via proxy " + r.proxy->host() + ":" + std::to_string(r.proxy->port()) : "") +
                  ".");
  // Left out of the text when not measured, while the JSON map says null.
  if (mtu) lines.push_back("Path MTU: " + std::to_string(*mtu) + ".");
  run.ctx.output().result(map, lines);
}

}  // namespace qb::cli
