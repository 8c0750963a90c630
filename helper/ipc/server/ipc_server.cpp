#include "helper/ipc/server/ipc_server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "helper/ipc/line_framer.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kRefusedCloseDelay = 300ms;

}  // namespace

struct IpcServer::Client {
  IpcCaller caller;
  std::shared_ptr<IpcChannel> channel;
  int requestsRunning = 0;
  bool inputEnded = false;
  bool closing = false;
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
  client->caller.link = _nextClientId++;
  client->channel = std::move(channel);
  client->caller.identity = peer ? peer->identity() : "unknown";
  client->caller.isSystem = peer && peer->uid == 0;
  if (peer && peer->uid != 0) client->caller.evidenceOwner = client->caller.identity;
  _clients.push_back(client);
  _ownership.present(client->caller.identity);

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
  _ownership.present(client->caller.identity);
  log(LogLevel::debug, "ipc " + request->method);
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

}  // namespace qb::helper
