#include "helper/ipc/server/ipc_server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "helper/client/line_framer.hpp"
#include "helper/engine/engine_refusal.hpp"
#include "helper/ipc/server/log_text.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A frame with its line feed fits the clients' line limit.
bool fitsALine(const rt::Bytes& frame) { return frame.size() <= LineFramer::kDefaultMaxLineBytes + 1; }

asio::awaitable<void> closeWithin(std::shared_ptr<IpcChannel> channel, rt::LoopClock::duration limit) {
  try {
    co_await rt::withTimeout(channel->close(), limit);
  } catch (...) {
    // Out of time or failed: the channel hangs up when its close is cancelled.
  }
}

}  // namespace

struct IpcServer::Client {
  IpcCaller caller;
  std::shared_ptr<IpcChannel> channel;
  int requestsRunning = 0;
  rt::LoopClock::time_point admittedAt;
  bool spoke = false;       // it has sent a request
  bool inputEnded = false;  // its peer ended its side (or its framing failed)
  bool closing = false;     // the server hung up
  rt::Notifier requestEnded;
};

IpcServer::IpcServer(asio::any_io_executor executor, Deps deps)
    : _executor(std::move(executor)),
      _d(std::move(deps)),
      _ownership(_d.ownerStore, _d.lastOwnerStore, _d.log),
      _methods(_executor, IpcMethods::Deps{_d.engine, _d.log, _d.hostPolicy, _d.diagLogs}, _ownership) {}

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
  _clients.clear();
  auto links = std::exchange(_links, {});
  // All at once under one limit: a peer that reads nothing holds up its own
  // flush, and the stop must end well inside the service manager's limit.
  std::vector<asio::awaitable<void>> closes;
  for (auto& c : links) {
    c->closing = true;
    c->requestEnded.notifyAll();
    closes.push_back(closeWithin(c->channel, kStopLimit));
  }
  co_await rt::whenAll(std::move(closes));
  co_await _d.connections->close();
}

// ---- links ----

asio::awaitable<void> IpcServer::acceptLoop(std::shared_ptr<IpcServer> self) {
  try {
    while (!self->_stopped) {
      auto channel = co_await self->_d.connections->next();
      if (!channel || self->_stopped) break;
      self->admit(std::move(*channel));
    }
  } catch (const std::exception& e) {
    self->log(LogLevel::error, std::string("helper socket failed: ") + e.what());
  }
}

asio::awaitable<void> IpcServer::closeLater(std::shared_ptr<IpcChannel> channel,
                                            rt::LoopClock::duration delay) {
  if (delay > rt::LoopClock::duration::zero()) co_await rt::sleepFor(delay);
  co_await channel->close();
}

asio::awaitable<void> IpcServer::closeRefused(std::shared_ptr<IpcServer> self,
                                              std::shared_ptr<IpcChannel> channel) {
  try {
    co_await rt::sleepFor(kRefusedCloseDelay);
  } catch (...) {
  }
  co_await channel->close();
  --self->_refusedWaiting;
}

void IpcServer::admit(std::shared_ptr<IpcChannel> channel) {
  // One link that cannot be admitted must not stop the admission of the
  // next: it is logged and closed, and the loop goes on.
  try {
    onConnection(channel);
  } catch (...) {
    log(LogLevel::error, "ipc link not admitted: " + escapeForLog(rt::errorText(std::current_exception())));
    const auto peer = channel->peer();
    _ownership.turnedAway(peer ? peer->identity() : "unknown");
    rt::spawn(_executor, closeLater(std::move(channel), rt::LoopClock::duration::zero()));
  }
}

void IpcServer::refuse(std::shared_ptr<IpcChannel> channel, const std::optional<PeerCredentials>& peer) {
  if (auto line = _refusals.refused(peer)) log(LogLevel::warn, *line);
  turnAway(std::move(channel), IpcError("forbidden", "not allowed"));
}

void IpcServer::turnAway(std::shared_ptr<IpcChannel> channel, const IpcError& why) {
  // Told why, never read. Only a few wait out the delay that lets the
  // answer be read; the rest are closed at once, so a peer connecting in a
  // loop cannot pile up the helper's descriptors.
  channel->write(frameBytes(IpcResponse{0, nullptr, why}));
  if (_refusedWaiting < kMaxRefusedWaiting) {
    ++_refusedWaiting;
    rt::spawn(_executor, closeRefused(shared_from_this(), std::move(channel)));
  } else {
    rt::spawn(_executor, closeLater(std::move(channel), rt::LoopClock::duration::zero()));
  }
}

void IpcServer::onConnection(std::shared_ptr<IpcChannel> channel) {
  const auto peer = channel->peer();
  if (!_d.peerPolicy.allows(peer)) {
    refuse(std::move(channel), peer);
    return;
  }
  const std::string identity = peer ? peer->identity() : "unknown";
  const bool isSystem = peer && peer->uid == 0;
  if (auto full = makeRoom(identity, isSystem || _ownership.owner() == identity)) {
    if (auto line = _busyRefusals.refused(peer)) log(LogLevel::info, *line + ": " + *full);
    turnAway(std::move(channel), IpcError("busy", *full));
    return;
  }

  // The present status goes first, before any answer can. It is built
  // before the client is added, so a failure leaves no half-admitted client.
  rt::Bytes hello = frameBytes(IpcEvent{"status", _d.engine->statusMap(_d.engine->currentStatus())});
  if (!fitsALine(hello)) throw std::length_error("the status frame is over the line limit");
  auto client = std::make_shared<Client>();
  client->caller.link = _nextClientId++;
  client->channel = std::move(channel);
  client->caller.identity = identity;
  client->admittedAt = rt::LoopClock::now();
  client->caller.isSystem = isSystem;
  if (peer && !isSystem) client->caller.evidenceOwner = identity;
  client->channel->write(std::move(hello));
  _clients.push_back(client);
  _links.push_back(client);
  _ownership.present(identity);
  rt::spawn(_executor, readLoop(shared_from_this(), client));
}

std::optional<std::string> IpcServer::makeRoom(const std::string& identity, bool privileged) {
  const auto owner = _ownership.owner();
  auto isPrivileged = [&](const Client& l) { return l.caller.isSystem || owner == l.caller.identity; };
  std::size_t own = 0;
  std::size_t ordinary = 0;
  for (const auto& l : _links) {
    if (l->caller.identity == identity) ++own;
    if (!isPrivileged(*l)) ++ordinary;
  }
  // A link that watches the status or waits for an answer is never closed
  // for a newcomer: the newcomer is turned away instead. Root and the owner
  // do not compete for the others' places, so while they hold fewer than
  // their share they get one.
  if (own >= kMaxLinksPerUid) return "too many links from this user";
  // The whole is checked for everyone: when the owner changes, its old links
  // count among the others' while the new owner's no longer do.
  if (_links.size() < kMaxLinks && (privileged || ordinary < kMaxClients)) return std::nullopt;

  // Only a link of another ordinary user that has asked nothing since long
  // after its admission gives its place.
  const auto now = rt::LoopClock::now();
  auto silent = std::find_if(_links.begin(), _links.end(), [&](const auto& l) {
    return !isPrivileged(*l) && !l->spoke && now - l->admittedAt >= kSilentLinkLimit;
  });
  if (silent == _links.end()) return "too many links";
  auto victim = *silent;
  log(LogLevel::debug,
      "closing a silent link of " + victim->caller.identity + " to make room for " + identity);
  closeLink(victim);
  return std::nullopt;
}

void IpcServer::closeLink(const std::shared_ptr<Client>& client) {
  if (client->closing) return;
  client->closing = true;
  std::erase(_links, client);
  onClientGone(client);
  client->requestEnded.notifyAll();
  rt::spawn(_executor, closeLater(client->channel, rt::LoopClock::duration::zero()));
}

asio::awaitable<void> IpcServer::readLoop(std::shared_ptr<IpcServer> self, std::shared_ptr<Client> client) {
  LineStream lines = LineFramer().bind(client->channel->input());
  bool protocolError = false;
  try {
    for (;;) {
      // A link has only so many requests running; its reading waits for one
      // to end (the peer's further bytes wait in the socket).
      while (client->requestsRunning >= kMaxRequestsPerLink && !client->closing)
        co_await client->requestEnded.wait();
      if (client->closing) break;
      auto line = co_await lines.next();
      if (!line || client->closing) break;
      self->onLine(client, *line);
    }
  } catch (const FrameFormatError& e) {
    self->log(LogLevel::warn, "client protocol error: " + e.message());
    protocolError = true;
  } catch (const std::exception& e) {
    // The socket failed: the same as its end.
    self->log(LogLevel::debug, std::string("client link failed: ") + e.what());
  }
  client->inputEnded = true;
  self->onClientGone(client);
  // A protocol error closes the link at once; otherwise the last answer
  // closes it (requestDone) when requests are still running, and until then
  // it keeps its place among the links.
  if (protocolError || client->requestsRunning == 0) self->closeLink(client);
}

void IpcServer::onClientGone(const std::shared_ptr<Client>& client) {
  auto it = std::find(_clients.begin(), _clients.end(), client);
  if (it == _clients.end()) return;
  _clients.erase(it);
  const std::string& identity = client->caller.identity;
  if (_d.diagLogs) _d.diagLogs->forget(client->caller.link);
  const bool anotherLink = std::any_of(_clients.begin(), _clients.end(),
                                       [&](const auto& c) { return c->caller.identity == identity; });
  _ownership.linkGone(identity, anotherLink);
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
  client->spoke = true;
  _ownership.present(client->caller.identity);
  if (_d.log.writes(LogLevel::debug)) log(LogLevel::debug, "ipc " + escapeForLog(request->method));
  // An answer kept as text is complete at once: it leaves now, without a
  // run of its own (a failure takes the ordinary road below).
  std::optional<std::string> text;
  try {
    text = _methods.answerText(client->caller, *request);
  } catch (...) {
    text.reset();
  }
  if (text) {
    rt::Bytes bytes = responseFrameBytes(request->id, *text);
    if (fitsALine(bytes)) {
      try {
        client->channel->write(std::move(bytes));
      } catch (const std::exception& e) {
        log(LogLevel::debug, "could not answer " + escapeForLog(request->method) + ": " + e.what());
      }
      return;
    }
  }
  ++client->requestsRunning;
  // Each request runs on its own: answers leave in completion order.
  rt::spawn(_executor, serve(shared_from_this(), client, std::move(*request)));
}

asio::awaitable<void> IpcServer::serve(std::shared_ptr<IpcServer> self, std::shared_ptr<Client> client,
                                       IpcRequest request) {
  IpcResponse answer{request.id, nullptr, std::nullopt};
  try {
    answer.result = co_await self->_methods.dispatch(client->caller, request);
  } catch (const IpcError& e) {
    answer.error = e;
  } catch (const EngineRefusal& e) {
    answer.error = IpcError(e.code(), e.message());
  } catch (...) {
    self->log(LogLevel::error, "ipc " + escapeForLog(request.method) +
                                   " failed: " + escapeForLog(rt::errorText(std::current_exception())));
    answer.error = IpcError("internal", "internal error");
  }
  try {
    rt::Bytes bytes = frameBytes(answer);
    // A frame the client's framer would refuse would end its link: the
    // answer becomes an error that fits.
    if (!fitsALine(bytes)) {
      self->log(LogLevel::error, "ipc " + escapeForLog(request.method) +
                                     " answer too large: " + std::to_string(bytes.size()) + " bytes");
      bytes = frameBytes(IpcResponse{request.id, nullptr, IpcError("internal", "answer too large")});
    }
    client->channel->write(std::move(bytes));
  } catch (const std::exception& e) {
    self->log(LogLevel::debug, "could not answer " + escapeForLog(request.method) + ": " + e.what());
  }
  self->requestDone(client);
}

void IpcServer::requestDone(const std::shared_ptr<Client>& client) {
  --client->requestsRunning;
  client->requestEnded.notifyAll();
  // A peer that ended its side still gets the answers of what it asked;
  // the link closes after the last one.
  if (client->inputEnded && client->requestsRunning == 0) closeLink(client);
}

// ---- status ----

void IpcServer::onStatus(const VpnStatus& status) {
  if (_stopped) return;
  _ownership.statusSeen(status);

  // Encoded once; the same bytes go to every client.
  IpcEvent event{"status", _d.engine->statusMap(status)};
  const rt::Bytes bytes = frameBytes(event);
  if (!fitsALine(bytes)) {
    log(LogLevel::error,
        "status not sent: its frame of " + std::to_string(bytes.size()) + " bytes is over the line limit");
    return;
  }
  auto clients = _clients;
  for (const auto& c : clients) {
    if (c->closing) continue;
    try {
      c->channel->write(bytes);
    } catch (const std::exception& e) {
      log(LogLevel::debug, std::string("dropping client after write error: ") + e.what());
      closeLink(c);
    }
  }
}

}  // namespace qb::helper
