#include "helper/ipc/server/ipc_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "helper/ipc/line_framer.hpp"
#include "helper/ipc/server/connect_codec.hpp"
#include "helper/ipc/server/digest_answers.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/host_policy.hpp"
#include "qb_core/servers/host_text.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kRefusedCloseDelay = 300ms;
// From the project version in the top CMakeLists.
constexpr std::string_view kVersion = QB_PROJECT_VERSION;

// Absent and null count as not given.
const bj::value* given(const bj::object& params, std::string_view key) {
  const bj::value* v = json::get(params, key);
  return v && !v->is_null() ? v : nullptr;
}

class ListenerSource : public IpcConnectionSource {
 public:
  explicit ListenerSource(std::shared_ptr<UnixSocketListener> listener) : _listener(std::move(listener)) {}
  asio::awaitable<std::optional<std::shared_ptr<IpcChannel>>> next() override {
    auto listener = _listener;
    co_return co_await listener->connections().pop();
  }
  void cancel() override { _listener->connections().cancel(); }
  asio::awaitable<void> close() override {
    auto listener = _listener;
    co_await listener->close();
  }

 private:
  std::shared_ptr<UnixSocketListener> _listener;
};

}  // namespace

std::shared_ptr<IpcConnectionSource> connectionsOf(std::shared_ptr<UnixSocketListener> listener) {
  return std::make_shared<ListenerSource>(std::move(listener));
}

struct IpcServer::Client {
  std::uint64_t id = 0;
  std::shared_ptr<IpcChannel> channel;
  std::string identity;
  bool isSystem = false;
  std::optional<std::string> evidenceOwner;
  int requestsRunning = 0;
  bool inputEnded = false;
  bool closing = false;
};

IpcServer::IpcServer(asio::any_io_executor executor, Deps deps)
    : _executor(std::move(executor)),
      _d(std::move(deps)),
      _ownership(_d.ownerStore, _d.lastOwnerStore, _d.log) {}

std::shared_ptr<IpcServer> IpcServer::create(asio::any_io_executor executor, Deps deps) {
  return std::shared_ptr<IpcServer>(new IpcServer(std::move(executor), std::move(deps)));
}

void IpcServer::log(LogLevel level, const std::string& line) const { _d.log.write(level, line); }

// ---- start and stop ----

void IpcServer::start() {
  // A switch that weakens a check is named at every start, so it is never on
  // unnoticed.
  if (_d.peerPolicy.allowUnknownPeer)
    log(LogLevel::warn,
        "QUILLBARROW_ALLOW_UNKNOWN_PEER is on: peers of unknown identity may use the helper socket");
  if (_d.hostPolicy.allowAnyHost())
    log(LogLevel::warn,
        "QUILLBARROW_ALLOW_ANY_HOST is on: connects may go to hosts that are not Quillbarrow servers");
  _ownership.load(_d.engine->killSwitchHeld());
  std::weak_ptr<IpcServer> weak = weak_from_this();
  _statusSub = _d.engine->status().listen([weak](const VpnStatus& status) {
    if (auto self = weak.lock()) self->onStatus(status);
  });
  rt::spawn(_executor, acceptLoop(shared_from_this()));
}

asio::awaitable<void> IpcServer::stop() {
  auto self = shared_from_this();
  if (_stopped) co_return;
  _stopped = true;
  _d.connections->cancel();
  _statusSub.cancel();
  auto clients = std::exchange(_clients, {});
  for (auto& c : clients) {
    c->closing = true;
    co_await c->channel->close();
  }
  co_await _d.connections->close();
}

// ---- links ----

asio::awaitable<void> IpcServer::acceptLoop(std::shared_ptr<IpcServer> self) {
  try {
    while (!self->_stopped) {
      auto channel = co_await self->_d.connections->next();
      if (!channel || self->_stopped) break;
      self->onConnection(std::move(*channel));
    }
  } catch (const std::exception& e) {
    self->log(LogLevel::error, std::string("helper socket failed: ") + e.what());
  }
}

asio::awaitable<void> IpcServer::closeLater(std::shared_ptr<IpcChannel> channel,
                                            rt::LoopClock::duration delay) {
  co_await rt::sleepFor(delay);
  co_await channel->close();
}

void IpcServer::onConnection(std::shared_ptr<IpcChannel> channel) {
  const auto peer = channel->peer();
  if (!_d.peerPolicy.allows(peer)) {
    log(LogLevel::warn, "refused connection from " + (peer ? peer->toString() : std::string("null")));
    IpcResponse refusal{0, nullptr, IpcError("forbidden", "not allowed")};
    channel->write(frameBytes(refusal));
    rt::spawn(_executor, closeLater(std::move(channel), kRefusedCloseDelay));
    return;
  }
  if (_clients.size() >= kMaxClients) {
    rt::spawn(_executor, closeLater(std::move(channel), rt::LoopClock::duration::zero()));
    return;
  }
  auto client = std::make_shared<Client>();
  client->id = _nextClientId++;
  client->channel = std::move(channel);
  client->identity = peer ? peer->identity() : "unknown";
  client->isSystem = peer && peer->uid == 0;
  if (peer && peer->uid != 0) client->evidenceOwner = client->identity;
  _clients.push_back(client);
  _ownership.present(client->identity);

  // The present status goes first, before any answer can.
  IpcEvent hello{"status", _d.engine->statusMap(_d.engine->currentStatus())};
  client->channel->write(frameBytes(hello));
  rt::spawn(_executor, readLoop(shared_from_this(), client));
}

asio::awaitable<void> IpcServer::readLoop(std::shared_ptr<IpcServer> self, std::shared_ptr<Client> client) {
  LineStream lines = LineFramer().bind(client->channel->input());
  bool protocolError = false;
  try {
    while (auto line = co_await lines.next()) {
      if (client->closing) break;
      self->onLine(client, *line);
    }
  } catch (const FrameFormatError& e) {
    self->log(LogLevel::warn, "client protocol error: " + e.message());
    protocolError = true;
  } catch (const std::exception& e) {
    // The socket failed: the same as its end.
    self->log(LogLevel::debug, std::string("client link failed: ") + e.what());
  }
  self->onClientGone(client);
  client->inputEnded = true;
  // A protocol error closes the link at once; otherwise the last answer
  // closes it (requestDone) when requests are still running.
  if (protocolError || (client->requestsRunning == 0 && !client->closing)) {
    client->closing = true;
    co_await client->channel->close();
  }
}

void IpcServer::onClientGone(const std::shared_ptr<Client>& client) {
  auto it = std::find(_clients.begin(), _clients.end(), client);
  if (it == _clients.end()) return;
  _clients.erase(it);
  if (_d.diagLogs) _d.diagLogs->forget(client->id);
  const bool anotherLink = std::any_of(_clients.begin(), _clients.end(),
                                       [&](const auto& c) { return c->identity == client->identity; });
  _ownership.linkGone(client->identity, anotherLink);
}

void IpcServer::onLine(const std::shared_ptr<Client>& client, const std::string& line) {
  IpcFrame frame;
  try {
    frame = decodeFrame(line);
  } catch (const FrameFormatError& e) {
    IpcResponse answer{0, nullptr, IpcError("bad_request", e.message())};
    client->channel->write(frameBytes(answer));
    return;
  }
  auto* request = std::get_if<IpcRequest>(&frame);
  if (!request) return;  // clients send requests only
  _ownership.present(client->identity);
  log(LogLevel::debug, "ipc " + request->method);
  ++client->requestsRunning;
  // Each request runs on its own: answers leave in completion order.
  rt::spawn(_executor, serve(shared_from_this(), client, std::move(*request)));
}

asio::awaitable<void> IpcServer::serve(std::shared_ptr<IpcServer> self, std::shared_ptr<Client> client,
                                       IpcRequest request) {
  IpcResponse answer{request.id, nullptr, std::nullopt};
  try {
    answer.result = co_await self->dispatch(client, request);
  } catch (const IpcError& e) {
    answer.error = e;
  } catch (...) {
    self->log(LogLevel::error,
              "ipc " + request.method + " failed: " + rt::errorText(std::current_exception()));
    answer.error = IpcError("internal", "internal error");
  }
  try {
    client->channel->write(frameBytes(answer));
  } catch (const std::exception& e) {
    self->log(LogLevel::debug, "could not answer " + request.method + ": " + e.what());
  }
  self->requestDone(client);
}

void IpcServer::requestDone(const std::shared_ptr<Client>& client) {
  --client->requestsRunning;
  // A peer that ended its side still gets the answers of what it asked;
  // the link closes after the last one.
  if (client->inputEnded && client->requestsRunning == 0 && !client->closing) {
    client->closing = true;
    rt::spawn(_executor, closeLater(client->channel, rt::LoopClock::duration::zero()));
  }
}

// ---- status ----

void IpcServer::onStatus(const VpnStatus& status) {
  if (_stopped) return;
  _ownership.statusSeen(status);

  // Encoded once; the same bytes go to every client.
  IpcEvent event{"status", _d.engine->statusMap(status)};
  const rt::Bytes bytes = frameBytes(event);
  auto clients = _clients;
  for (const auto& c : clients) {
    if (c->closing) continue;
    try {
      c->channel->write(bytes);
    } catch (const std::exception& e) {
      log(LogLevel::debug, std::string("dropping client after write error: ") + e.what());
      onClientGone(c);
      c->closing = true;
      rt::spawn(_executor, closeLater(c->channel, rt::LoopClock::duration::zero()));
    }
  }
}

// ---- owner ----

bool IpcServer::connected() const { return _d.engine->currentStatus().state == VpnState::connected; }

bool IpcServer::sessionLive() const {
  if (_ownership.connecting() || _d.engine->killSwitchHeld()) return true;
  const VpnState state = _d.engine->currentStatus().state;
  return state != VpnState::disconnected && state != VpnState::error;
}

bool IpcServer::mayControl(const Client& client) const {
  return _ownership.mayControl(client.identity, client.isSystem, sessionLive());
}

void IpcServer::requireControl(const Client& client, const std::string& method) const {
  if (mayControl(client)) return;
  log(LogLevel::warn, "ipc " + method + " refused: the session belongs to another user");
  throw IpcError("forbidden", "the VPN session belongs to another user");
}

void IpcServer::requireLogReader(const Client& client) const {
  if (_ownership.mayReadLogs(client.identity, client.isSystem, sessionLive())) return;
  log(LogLevel::warn, "ipc diagLogs refused: not the session owner");
  throw IpcError("forbidden", "the logs belong to the user of the VPN session");
}

void IpcServer::requirePlanHost() const {
  if (!_d.engine->hostsPlans()) throw IpcError("unknown_method", "unknown method");
}

// ---- methods ----

asio::awaitable<bj::value> IpcServer::dispatch(std::shared_ptr<Client> client, const IpcRequest& request) {
  const std::string& method = request.method;
  const bj::object& params = request.params;
  if (method == "hello") {
    bj::object o;
    o["protocol"] = 1;
    o["version"] = kVersion;
    co_return o;
  }
  if (method == "isAvailable") co_return true;
  if (method == "capabilities") co_return _d.engine->capabilities();
  if (method == "currentStatus") {
    auto self = shared_from_this();
    rt::spawn(_executor, [self]() -> asio::awaitable<void> {
      try {
        co_await self->_d.engine->retryPendingClear();
      } catch (...) {
        self->log(LogLevel::warn, "pending clear retry failed: " + rt::errorText(std::current_exception()));
      }
    });
    co_return _d.engine->statusMap(_d.engine->currentStatus());
  }
  if (method == "connect") co_return co_await handleConnect(client, params);
  if (method == "disconnect") co_return co_await handleDisconnect(client);
  if (method == "autoIntent") {
    requirePlanHost();
    AutoHostIntent intent = _d.engine->hostIntent();
    if (!mayControl(*client)) {
      intent.planId.reset();
      intent.active = false;
    }
    co_return intent.toMap();
  }
  if (method == "autoJournal") {
    requirePlanHost();
    const AutoJournalRead read = AutoJournalRead::fromMap(bj::value(params));
    co_return _d.engine->readJournal(read, client->evidenceOwner, client->isSystem).toMap();
  }
  if (method == "evidenceDigests" || method == "networkDigest") {
    requirePlanHost();
    const std::vector<std::uint8_t> secret = installSecret();
    requireControl(*client, method);
    co_return answerEvidenceDigest(method, params, secret);
  }
  if (method == "accountScope") {
    requirePlanHost();
    requireControl(*client, method);
    co_return handleAccountScope(*client, params);
  }
  if (method == "mtuProbe") co_return co_await handleMtuProbe(client, params);
  if (method == "mtuProbeTunnel") co_return co_await handleMtuProbeTunnel(client, params);
  if (method == "setMtu") {
    requireControl(*client, method);
    auto mtu = json::readInt(json::get(params, "mtu"));
    if (!mtu) throw IpcError("bad_request", "mtu must be an integer");
    const std::int64_t applied = co_await _d.engine->setMtu(*mtu);
    bj::object o;
    o["applied"] = applied;
    co_return o;
  }
  if (method == "diagLogs") co_return co_await handleDiagLogs(client, params);
  throw IpcError("unknown_method", "unknown method " + method);
}

std::vector<std::uint8_t> IpcServer::installSecret() {
  try {
    return _d.engine->evidenceSecret();
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("install secret unavailable: ") + e.what());
    throw IpcError("internal", "digests unavailable");
  }
}

asio::awaitable<bj::value> IpcServer::handleConnect(std::shared_ptr<Client> client,
                                                    const bj::object& params) {
  // Malformed requests are refused as malformed before any right is checked.
  ConnectRequest request = parseConnectRequest(params, _d.hostPolicy);
  requireControl(*client, "connect");
  if (request.autoPlan) {
    if (!_d.engine->hostsPlans())
      throw IpcError("bad_request", "autoPlan is not supported: this helper does not announce autoPlanV1");
    if (auto reason = _d.engine->planRejectReason(request, _d.hostPolicy)) {
      log(LogLevel::warn, "plan " + request.autoPlan->planId + " rejected: " + *reason);
      co_return AutoRejected{*reason}.toMap();
    }
  }

  // The caller owns the session before the engine is called, so a
  // concurrent request's check already sees it.
  const SessionOwnership::Claim claim = _ownership.claim(client->identity, client->isSystem);

  bj::value result = nullptr;
  try {
    if (request.autoPlan) {
      const std::string planId = request.autoPlan->planId;
      AutoIntent intent = co_await _d.engine->connectPlan(std::move(request), client->evidenceOwner);
      result = AutoAccepted{planId, intent}.toMap();
    } else {
      const std::optional<int> transports = qbTransportsFor(request, params);
      const bool tcpOnly = tcpOnlyFor(request, json::get(params, "transports"));
      co_await _d.engine->connect(std::move(request), transports, tcpOnly);
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    _ownership.claimFailed(claim, _d.engine->killSwitchHeld(), connected());
    std::rethrow_exception(failure);
  }
  _ownership.claimSucceeded(claim, connected());
  co_return result;
}

asio::awaitable<bj::value> IpcServer::handleDisconnect(std::shared_ptr<Client> client) {
  requireControl(*client, "disconnect");
  bj::value result = nullptr;
  if (_d.engine->hostsPlans()) {
    AutoIntent intent = co_await _d.engine->stop();
    result = AutoStopReply{intent}.toMap();
  } else {
    co_await _d.engine->disconnect();
  }
  _ownership.release();
  co_return result;
}

bj::value IpcServer::handleAccountScope(const Client&, const bj::object& params) {
  auto username = json::readString(json::get(params, "username"));
  if (!username || trimAscii(*username).empty() || json::utf16Length(*username) > 128 ||
      hasControlCharacter(*username))
    throw IpcError("bad_request", "username must be a non-empty string");
  std::string scope;
  try {
    scope = _d.engine->accountScopeFor(*username);
  } catch (const std::invalid_argument& e) {
    if (std::string_view(e.what()) == "username must not be empty")
      throw IpcError("bad_request", "username is not usable");
    log(LogLevel::error, std::string("account scope unavailable: ") + e.what());
    throw IpcError("internal", "account scope unavailable");
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("account scope unavailable: ") + e.what());
    throw IpcError("internal", "account scope unavailable");
  }
  return AutoScopeReply{scope}.toMap();
}

asio::awaitable<bj::value> IpcServer::handleMtuProbe(std::shared_ptr<Client> client,
                                                     const bj::object& params) {
  requireControl(*client, "mtuProbe");
  if (json::readString(json::get(params, "mode")) == std::optional<std::string>("renegotiate")) {
    ProbeAnswer answer = co_await _d.engine->renegotiateSizes();
    co_return answer.toMap();
  }
  static const std::string kSizeFault = "size must be an integer between 28 and 65507";
  auto size = json::readInt(json::get(params, "size"), 28, 65507);
  if (!size) throw IpcError("bad_request", kSizeFault);
  std::optional<std::int64_t> payload;
  if (const bj::value* p = given(params, "payload")) {
    payload = json::readInt(p, 0, 65479);
    if (!payload) throw IpcError("bad_request", kSizeFault);
  }
  std::optional<std::string> host;
  if (const bj::value* h = given(params, "host")) {
    host = json::readString(h);
    if (!host || !isDottedIpv4(*host)) throw IpcError("bad_request", "host must be an IPv4 address");
  }
  const bool withHost = host.has_value();
  const PathProbeResult result = co_await _d.engine->mtuProbe(*size, std::move(host), payload);
  if (!withHost) co_return result == PathProbeResult::ok;
  co_return bj::value(wireName(result));
}

asio::awaitable<bj::value> IpcServer::handleMtuProbeTunnel(std::shared_ptr<Client> client,
                                                           const bj::object& params) {
  requireControl(*client, "mtuProbeTunnel");
  const IpcError fault(
      "bad_request",
      "size must be 28..2000, target gateway or an IPv4 address, carrier auto, stream or udp, "
      "timeoutMs an integer");
  auto size = json::readInt(json::get(params, "size"), 28, 2000);
  if (!size) throw fault;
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
    timeoutMs = std::clamp<std::int64_t>(*ms, 100, 2000);
  }
  co_return co_await _d.engine->mtuProbeTunnel(*size, target, carrier, timeoutMs);
}

asio::awaitable<bj::value> IpcServer::handleDiagLogs(std::shared_ptr<Client> client,
                                                     const bj::object& params) {
  try {
    DiagLogsService::parse(params);
  } catch (const DiagLogsBadRequest& e) {
    throw IpcError("bad_request", e.message());
  }
  requireLogReader(*client);
  if (!_d.diagLogs) throw IpcError("internal", "logs unavailable");
  auto diag = _d.diagLogs;
  try {
    co_return co_await diag->read(client->id, params, client->identity);
  } catch (const DiagLogsBadRequest& e) {
    throw IpcError("bad_request", e.message());
  } catch (const DiagLogsUnavailable& e) {
    log(LogLevel::warn, "diagLogs: " + e.message());
    throw IpcError("internal", "logs unavailable");
  }
}

}  // namespace qb::helper
