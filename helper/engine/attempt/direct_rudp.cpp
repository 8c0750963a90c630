/*
 * Decides whether a direct R-UDP try is worthwhile and runs it. directRudpPort is the gate;
 * tryDirectRudp then connects the account, polls the client to one of four ends and turns that end
 * into the caller's answer. The session's directRudp record links them: a miss can set `off`,
 * which closes the gate for later entries, while `up` remembers that a try once connected.
 */
#include "helper/engine/attempt/direct_rudp.hpp"

#include <exception>
#include <utility>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/util/qb_addr_tag.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

constexpr int kUdpBit = 2;

enum class DirectEnd { up, terminal, missed, cancelled };

asio::awaitable<DirectEnd> connectAndPoll(EngineContext& ctx, std::shared_ptr<Session> session,
                                          AccountSpec account, int port) {
  co_await connectAccount(ctx, std::move(account), std::nullopt);
  // The clock starts once the connect has returned, so a slow connect does not eat into the wait.
  const auto deadline = rt::LoopClock::now() + ctx.timings.directRudpWait;
  auto backend = ctx.deps.backend;
  while (true) {
    auto polled = co_await session->orCancel(backend->poll());
    if (!polled) co_return DirectEnd::cancelled;
    const TunnelStatus& status = *polled;
    if (status.phase == TunnelPhase::connected) {
      session->directRudp.up = true;
      ctx.deps.log.info("direct R-UDP connected on port " + std::to_string(port));
      co_return DirectEnd::up;
    }
    // Checked in every phase but connected, and before the milder misses, so a refusal that
    // retrying can't cure is kept for the caller.
    if (status.failure && status.failure->isTerminal()) {
      session->directRudp.failure = status.failure;
      co_return DirectEnd::terminal;
    }
    // Offline alone is not a miss, and neither is a passing failure in another phase; polling goes
    // on until the deadline.
    if (status.phase == TunnelPhase::offline && (!status.clientAlive || status.failure))
      co_return DirectEnd::missed;
    // Tested after the poll, so the last status still counts. With a 6 s wait and 400 ms between
    // instant polls, that is about 16 polls.
    if (rt::LoopClock::now() >= deadline) co_return DirectEnd::missed;
    co_await session->sleep(ctx.timings.poll);
    if (session->cancelled()) co_return DirectEnd::cancelled;
  }
}

}  // namespace

std::optional<int> directRudpPort(const Session& session, const ReconnectEndpoint& entry,
                                  const std::vector<std::string>& resolved) {
  const ConnectRequest& request = session.request;
  if (!request.restricted || !request.rudpPorts || request.rudpPorts->empty() || request.proxy)
    return std::nullopt;
  if (session.tcpOnly || entry.relay) return std::nullopt;
  // An unset mask passes. A mask of 1 gives 1 & 2 = 0 and refuses; 3 gives 2 and passes.
  if (session.transports && (*session.transports & kUdpBit) == 0) return std::nullopt;
  if (session.directRudp.off) return std::nullopt;
  // Only the first address counts: an IPv6 address ahead of an IPv4 one means no direct try.
  if (resolved.empty() || !isIpv4Literal(resolved.front())) return std::nullopt;
  return request.rudpPorts->front();
}

asio::awaitable<AttemptHandoff::DirectTry> tryDirectRudp(EngineContext& ctx, std::shared_ptr<Session> session,
                                                         AccountSpec account) {
  // Read before the account is moved away, and used for the log lines only.
  const int port = account.rudpPort.value_or(0);
  ctx.deps.log.info("restricted: direct R-UDP to " + qbAddrTag(account.host) + ":" + std::to_string(port));
  session->directRudp.failure.reset();

  DirectEnd end = DirectEnd::missed;
  try {
    end = co_await connectAndPoll(ctx, session, std::move(account), port);
  } catch (const ClientRefusedException&) {
    // Leaves without the clean-up and without turning direct R-UDP off; the handler below makes
    // other client errors a plain miss.
    throw;
  } catch (const TunnelException& e) {
    ctx.deps.log.warn("direct R-UDP account failed: " + e.message());
  }

  AttemptHandoff::DirectTry tried;
  if (end == DirectEnd::up) {
    tried.up = true;
    co_return tried;
  }
  if (end == DirectEnd::terminal) {
    // The run ends with this refusal; its teardown takes the account down.
    tried.terminal = session->directRudp.failure;
    co_return tried;
  }
  // A cancelled session gets neither the clean-up nor the `off` mark, even when the try itself
  // ended as a miss.
  if (session->cancelled()) co_return tried;
  ctx.deps.log.info("direct R-UDP did not connect; the usual race next");
  if (!session->directRudp.up) session->directRudp.off = true;
  co_await quietCleanup(ctx);
  co_return tried;
}

asio::awaitable<void> connectAccount(EngineContext& ctx, AccountSpec account,
                                     std::optional<std::chrono::nanoseconds> timeout) {
  ctx.status.noteAccountConnect();
  co_await ctx.deps.backend->connectAccount(std::move(account), timeout);
}

}  // namespace qb::helper
