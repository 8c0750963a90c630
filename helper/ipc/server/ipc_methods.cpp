/*
 * Turns one IPC request into its answer. dispatch looks the method up in a fixed table, whose row
 * names the right the caller needs, when it is checked and the handler to run. authorize asks
 * SessionOwnership, telling it whether a session is live, and marks the call as checked; handlers
 * that check late call it themselves. The engine does the VPN work, while refusals leave as
 * IpcError. connect claims the session before it calls the engine and settles the claim
 * afterwards, and disconnect releases it.
 */
#include "helper/ipc/server/ipc_methods.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <exception>
#include <stdexcept>

#include "helper/client/ipc_error.hpp"
#include "helper/ipc/server/connect_codec.hpp"
#include "helper/ipc/server/digest_answers.hpp"
#include "helper/ipc/server/log_text.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/config/program_version.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Absent and null count as not given.
const bj::value* given(const bj::object& params, std::string_view key) {
  const bj::value* v = json::get(params, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

// Holds references only, so the caller and the request must stay alive until the awaited dispatch
// has finished. Handlers get the same object by reference, which is how dispatch sees an
// authorized flag set inside a handler.
struct IpcMethods::Call {
  const IpcCaller& caller;
  const Method& method;
  const bj::object& params;
  bool authorized = false;
};

// clang-format off
const IpcMethods::Method IpcMethods::kMethods[] = {
    // name               plan host  right             checked at           handler
    {"hello",             false,     Right::any,       CheckAt::start,      &IpcMethods::hello},
    {"isAvailable",       false,     Right::any,       CheckAt::start,      &IpcMethods::isAvailable},
    {"capabilities",      false,     Right::any,       CheckAt::start,      &IpcMethods::capabilities},
    {"currentStatus",     false,     Right::any,       CheckAt::start,      &IpcMethods::currentStatus},
    {"connect",           false,     Right::control,   CheckAt::afterInput, &IpcMethods::connect},
    {"disconnect",        false,     Right::control,   CheckAt::start,      &IpcMethods::disconnect},
    {"autoIntent",        true,      Right::any,       CheckAt::start,      &IpcMethods::autoIntent},
    {"autoJournal",       true,      Right::any,       CheckAt::start,      &IpcMethods::autoJournal},
    {"evidenceDigests",   true,      Right::control,   CheckAt::afterInput, &IpcMethods::digest},
    {"networkDigest",     true,      Right::control,   CheckAt::afterInput, &IpcMethods::digest},
    {"accountScope",      true,      Right::control,   CheckAt::start,      &IpcMethods::accountScope},
    {"mtuProbe",          false,     Right::control,   CheckAt::start,      &IpcMethods::mtuProbe},
    {"mtuProbeTunnel",    false,     Right::control,   CheckAt::start,      &IpcMethods::mtuProbeTunnel},
    {"setMtu",            false,     Right::control,   CheckAt::start,      &IpcMethods::setMtu},
    {"diagLogs",          false,     Right::readLogs,  CheckAt::afterInput, &IpcMethods::diagLogs},
};
// clang-format on

IpcMethods::IpcMethods(asio::any_io_executor executor, Deps deps, SessionOwnership& ownership)
    : _executor(std::move(executor)), _d(std::move(deps)), _ownership(ownership) {}

// Names match exactly, case included; null means the table has no such method.
const IpcMethods::Method* IpcMethods::find(std::string_view name) {
  const auto* it =
      std::find_if(std::begin(kMethods), std::end(kMethods), [&](const Method& m) { return m.name == name; });
  return it == std::end(kMethods) ? nullptr : it;
}

asio::awaitable<bj::value> IpcMethods::dispatch(const IpcCaller& caller, const IpcRequest& request) {
  const Method* method = find(request.method);
  if (!method) throw IpcError("unknown_method", "unknown method " + request.method);
  // The error code is the one for a name missing from the table, so a client sees plan methods as
  // absent when the engine hosts no plans.
  if (method->planHost && !_d.engine->hostsPlans()) throw IpcError("unknown_method", "unknown method");
  Call call{caller, *method, request.params};
  // Rows marked afterInput skip this, and their handler must call authorize itself. A new handler
  // that forgets to will have its result replaced by the logic_error below.
  if (method->checkAt == CheckAt::start) authorize(call);
  bj::value result = co_await (this->*method->handler)(call);
  // A handler that checks late must still have checked.
  if (!call.authorized) throw std::logic_error("ipc " + request.method + " answered unchecked");
  co_return result;
}

// A direct way for currentStatus alone: the engine supplies the answer as text, without a
// coroutine or a JSON value. None means there is no such text for the request. The table row and
// authorize still apply, so changing the method's right there takes effect here too.
std::optional<std::string> IpcMethods::answerText(const IpcCaller& caller, const IpcRequest& request) {
  if (request.method != "currentStatus") return std::nullopt;
  const Method* method = find(request.method);
  if (!method || method->planHost) return std::nullopt;
  Call call{caller, *method, request.params};
  authorize(call);
  return _d.engine->currentStatusText();
}

// ---- rights ----

bool IpcMethods::connected() const { return _d.engine->currentStatus().state == VpnState::connected; }

// The state alone is not enough. A connect that has only been claimed may still show disconnected,
// and a held kill switch can outlast a session that ended in error; both count as live, so
// ownership is still judged against a live session.
bool IpcMethods::sessionLive() const {
  if (_ownership.connecting() || _d.engine->killSwitchHeld()) return true;
  const VpnState state = _d.engine->currentStatus().state;
  return state != VpnState::disconnected && state != VpnState::error;
}

bool IpcMethods::mayControl(const IpcCaller& caller) const {
  return _ownership.mayControl(caller.identity, caller.isSystem, sessionLive());
}

// A granted right breaks out of the switch to the last line, which sets the flag. A refusal is
// logged and thrown, so the flag stays false.
void IpcMethods::authorize(Call& call) const {
  switch (call.method.right) {
    case Right::any:
      break;
    case Right::control:
      if (mayControl(call.caller)) break;
      _d.log.warn("ipc " + std::string(call.method.name) + " refused: the session belongs to another user");
      throw IpcError("forbidden", "the VPN session belongs to another user");
    case Right::readLogs:
      if (_ownership.mayReadLogs(call.caller.identity, call.caller.isSystem, sessionLive())) break;
      _d.log.warn("ipc diagLogs refused: not the session owner");
      throw IpcError("forbidden", "the logs belong to the user of the VPN session");
  }
  call.authorized = true;
}

// ---- methods open to every caller ----

asio::awaitable<bj::value> IpcMethods::hello(Call&) {
  bj::object o;
  o["protocol"] = 1;
  o["version"] = kProgramVersion;
  co_return o;
}

asio::awaitable<bj::value> IpcMethods::isAvailable(Call&) { co_return true; }

asio::awaitable<bj::value> IpcMethods::capabilities(Call&) { co_return _d.engine->capabilities(); }

asio::awaitable<bj::value> IpcMethods::currentStatus(Call&) {
  // A read changes nothing: a failed clear of the stored kill switch is
  // retried by the engine on its own schedule, never once per caller's look.
  co_return _d.engine->statusMap(_d.engine->currentStatus());
}

asio::awaitable<bj::value> IpcMethods::autoIntent(Call& call) {
  AutoHostIntent intent = _d.engine->hostIntent();
  // Callers without control are not refused. They get the same map with the plan id removed and
  // active set to false, so they cannot tell from these two fields that a plan is running.
  if (!mayControl(call.caller)) {
    intent.planId.reset();
    intent.active = false;
  }
  co_return intent.toMap();
}

asio::awaitable<bj::value> IpcMethods::autoJournal(Call& call) {
  const AutoJournalRead read = AutoJournalRead::fromMap(bj::value(call.params));
  // The table lets any caller in, so the owner and the system flag go along with the read for the
  // engine to use.
  AutoJournalPage page = _d.engine->readJournal(read, call.caller.evidenceOwner, call.caller.isSystem);
  // The page must fit one line: it ends early and says there is more, and
  // the reader goes on from the last entry it got.
  bj::object map = page.toMap();
  // The size is measured on the serialized map, so the map is rebuilt after each dropped entry. If
  // three entries are too long but the first two fit, one pass leaves two entries with more set to
  // true. An empty page ends the loop whatever its size.
  while (!page.entries.empty() && bj::serialize(map).size() > kMaxResultBytes) {
    page.entries.pop_back();
    page.more = true;
    map = page.toMap();
  }
  co_return map;
}

// ---- the session ----

asio::awaitable<bj::value> IpcMethods::connect(Call& call) {
  // Malformed requests are refused as malformed before any right is checked.
  ConnectRequest request = parseConnectRequest(call.params, _d.hostPolicy);
  authorize(call);
  if (request.autoPlan) {
    if (!_d.engine->hostsPlans())
      throw IpcError("bad_request", "autoPlan is not supported: this helper does not announce autoPlanV1");
    // A rejected plan is a normal answer, not an error. It returns before the claim, so the
    // ownership of a running session is left as it was.
    if (auto reason = _d.engine->planRejectReason(request, _d.hostPolicy)) {
      _d.log.warn("plan " + escapeForLog(request.autoPlan->planId) + " rejected: " + escapeForLog(*reason));
      co_return AutoRejected{*reason}.toMap();
    }
  }

  // The caller owns the session before the engine is called, so a
  // concurrent request's check already sees it.
  const SessionOwnership::Claim claim = _ownership.claim(call.caller.identity, call.caller.isSystem);

  // Stays null for a connect without a plan; only the plan branch fills it.
  bj::value result = nullptr;
  try {
    if (request.autoPlan) {
      // Copied first, because the request is moved into the engine call and the answer needs the
      // id afterwards.
      const std::string planId = request.autoPlan->planId;
      AutoIntent intent = co_await _d.engine->connectPlan(std::move(request), call.caller.evidenceOwner);
      result = AutoAccepted{planId, intent}.toMap();
    } else {
      // Both values are derived from the request, so they must be worked out before it is moved
      // below.
      const std::optional<int> transports = qbTransportsFor(request, call.params);
      const bool tcpOnly = tcpOnlyFor(request, json::get(call.params, "transports"));
      co_await _d.engine->connect(std::move(request), transports, tcpOnly);
    }
  } catch (...) {
    // The claim must be settled on failure too, or the caller would keep a session that never came
    // up. The kill switch and the connection state are read now, after the failure, and the
    // original exception then goes on unchanged.
    const std::exception_ptr failure = std::current_exception();
    _ownership.claimFailed(claim, _d.engine->killSwitchHeld(), connected());
    std::rethrow_exception(failure);
  }
  _ownership.claimSucceeded(claim, connected());
  co_return result;
}

asio::awaitable<bj::value> IpcMethods::disconnect(Call&) {
  bj::value result = nullptr;
  // An engine that hosts plans is stopped through stop, which yields the intent to report;
  // otherwise the answer is null.
  if (_d.engine->hostsPlans()) {
    AutoIntent intent = co_await _d.engine->stop();
    result = AutoStopReply{intent}.toMap();
  } else {
    co_await _d.engine->disconnect();
  }
  // Comes after the awaited engine call, so if that throws, the session keeps its owner.
  _ownership.release();
  co_return result;
}

// ---- keyed digests ----

std::vector<std::uint8_t> IpcMethods::installSecret() {
  // The cause goes to the log only; the client gets a general message.
  try {
    return _d.engine->evidenceSecret();
  } catch (const std::exception& e) {
    _d.log.error(std::string("install secret unavailable: ") + e.what());
    throw IpcError("internal", "digests unavailable");
  }
}

asio::awaitable<bj::value> IpcMethods::digest(Call& call) {
  const std::vector<std::uint8_t> secret = installSecret();
  // Must stay ahead of the digest, since the answer is keyed with the install secret.
  authorize(call);
  co_return answerEvidenceDigest(call.method.name, call.params, secret);
}

asio::awaitable<bj::value> IpcMethods::accountScope(Call& call) {
  auto username = json::readString(json::get(call.params, "username"));
  // Trimming only serves the test for blank names. The engine gets the name as sent, so
  // surrounding spaces are passed on.
  if (!username || trimAscii(*username).empty() || json::utf16Length(*username) > 128 ||
      hasControlCharacter(*username))
    throw IpcError("bad_request", "username must be a non-empty string");
  std::string scope;
  try {
    scope = _d.engine->accountScopeFor(*username);
  } catch (const std::invalid_argument& e) {
    // This rests on the exact exception text: if the wording changes where it is thrown, an
    // unusable name is answered as "internal" instead of "bad_request".
    if (std::string_view(e.what()) == "username must not be empty")
      throw IpcError("bad_request", "username is not usable");
    _d.log.error("account scope unavailable: " + escapeForLog(e.what()));
    throw IpcError("internal", "account scope unavailable");
  } catch (const std::exception& e) {
    _d.log.error("account scope unavailable: " + escapeForLog(e.what()));
    throw IpcError("internal", "account scope unavailable");
  }
  co_return AutoScopeReply{scope}.toMap();
}

// ---- sizes and probes ----

asio::awaitable<bj::value> IpcMethods::mtuProbe(Call& call) {
  const bj::object& params = call.params;
  // Handled before size is read, so this mode needs no other parameter. A missing mode does not
  // match and falls through to the plain probe.
  if (json::readString(json::get(params, "mode")) == std::optional<std::string>("renegotiate")) {
    ProbeAnswer answer = co_await _d.engine->renegotiateSizes();
    co_return answer.toMap();
  }
  static const std::string kSizeFault = "size must be an integer between 28 and 65507";
  auto size = json::readInt(json::get(params, "size"), 28, 65507);
  if (!size) throw IpcError("bad_request", kSizeFault);
  std::optional<std::int64_t> payload;
  // A payload left out stays none and is passed on that way, while one that is given but out of
  // range is refused with the message for size.
  if (const bj::value* p = given(params, "payload")) {
    payload = json::readInt(p, 0, 65479);
    if (!payload) throw IpcError("bad_request", kSizeFault);
  }
  std::optional<std::string> host;
  if (const bj::value* h = given(params, "host")) {
    host = json::readString(h);
    if (!host || !isDottedIpv4(*host)) throw IpcError("bad_request", "host must be an IPv4 address");
  }
  // Decides the form of the answer: true or false without a host, the wire name of the result with
  // one. Clients see a different JSON type in each case.
  const bool withHost = host.has_value();
  const PathProbeResult result = co_await _d.engine->mtuProbe(*size, std::move(host), payload);
  if (!withHost) co_return result == PathProbeResult::ok;
  co_return bj::value(wireName(result));
}

asio::awaitable<bj::value> IpcMethods::mtuProbeTunnel(Call& call) {
  const bj::object& params = call.params;
  // One error covers every parameter, so its text must be kept in step with the checks and limits
  // below.
  const IpcError fault(
      "bad_request",
      "size must be 28..2000, target gateway or an IPv4 address, carrier auto, stream or udp, "
      "timeoutMs an integer");
  auto size = json::readInt(json::get(params, "size"), 28, 2000);
  if (!size) throw fault;
  // Target, carrier and timeout are optional, and null counts as left out; only size is required.
  std::string target = "gateway";
  if (const bj::value* t = given(params, "target")) {
    auto text = json::readString(t);
    if (!text || (*text != "gateway" && !isDottedIpv4(*text))) throw fault;
    target = *text;
  }
  std::string carrier = "auto";
  if (const bj::value* c = given(params, "carrier")) {
    auto text = json::readString(c);
    if (!text || (*text != "auto" && *text != "stream" && *text != "udp")) throw fault;
    carrier = *text;
  }
  std::int64_t timeoutMs = 450;
  if (const bj::value* t = given(params, "timeoutMs")) {
    auto ms = json::readInt(t);
    if (!ms) throw fault;
    // An integer out of range is pulled to the nearest limit, not refused: 50 becomes 100 and 5000
    // becomes 2000.
    timeoutMs = std::clamp<std::int64_t>(*ms, 100, 2000);
  }
  co_return co_await _d.engine->mtuProbeTunnel(*size, target, carrier, timeoutMs);
}

asio::awaitable<bj::value> IpcMethods::setMtu(Call& call) {
  // Only the type is checked here, with no range. The answer reports the value the engine
  // returned, which need not be the one asked for.
  auto mtu = json::readInt(json::get(call.params, "mtu"));
  if (!mtu) throw IpcError("bad_request", "mtu must be an integer");
  const std::int64_t applied = co_await _d.engine->setMtu(*mtu);
  bj::object o;
  o["applied"] = applied;
  co_return o;
}

// ---- logs ----

asio::awaitable<bj::value> IpcMethods::diagLogs(Call& call) {
  // The log service's own errors become the protocol's here.
  try {
    // Run only for its exceptions; the result is dropped. It makes a malformed request fail as
    // "bad_request" before the right is checked.
    DiagLogsService::parse(call.params);
  } catch (const DiagLogsBadRequest& e) {
    throw IpcError("bad_request", e.message());
  }
  authorize(call);
  // Tested after the right, so only callers allowed to read logs learn that there is no log
  // service.
  if (!_d.diagLogs) throw IpcError("internal", "logs unavailable");
  auto diag = _d.diagLogs;
  try {
    // read takes the raw parameters again, so the bad request error is translated here as well.
    // The link and identity tell the service who is asking.
    co_return co_await diag->read(call.caller.link, call.params, call.caller.identity);
  } catch (const DiagLogsBadRequest& e) {
    throw IpcError("bad_request", e.message());
  } catch (const DiagLogsUnavailable& e) {
    _d.log.warn("diagLogs: " + escapeForLog(e.message()));
    throw IpcError("internal", "logs unavailable");
  }
}

}  // namespace qb::helper
