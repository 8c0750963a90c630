/*
 * Takes one server from the dial to a tunnel with routes and DNS, and turns what happens into an
 * AttemptResult. The steps run strictly in order in attemptSteps: host check, client, adapter MAC,
 * host routes, account, polling, DHCP, DNS. An exception from one of them lands in `attempt`,
 * which cleans up first and then maps it to a result, unless the session was cancelled meanwhile.
 */
#include "helper/engine/attempt.hpp"

#include <exception>
#include <optional>

#include "helper/platform/network_errors.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

AccountSpec accountFor(const Session& session, const VpnServer& server) {
  AccountSpec spec;
  spec.host = server.host;
  spec.port = server.port;
  spec.hub = std::string(session.request.hub());
  spec.username = session.request.username;
  spec.password = session.request.password;
  spec.proxy = session.request.proxy;
  spec.tuning = session.request.tuning;
  spec.tcpOnly = session.tcpOnly;
  spec.transports = session.transports;
  // A server without a TLS name of its own is checked under the host that is dialled.
  spec.serverName = server.tlsName.value_or(server.host);
  return spec;
}

// Stops DHCP and takes the account out again after an attempt that did not
// bring the tunnel up; failures are logged and go no further.
asio::awaitable<void> quietCleanup(EngineContext& ctx) {
  co_await runStep(ctx.deps.log, "quiet cleanup dhcp", ctx.deps.tunnelLink->stopDhcp());
  co_await runStep(ctx.deps.log, "quiet cleanup account",
                   ctx.deps.backend->disconnectAccount(std::nullopt, false));
}

// The result of a session that did not come up, from what the client said.
AttemptResult notUp(const std::optional<TunnelFailure>& failure, bool proxied) {
  const std::string code = errorCodeForFailure(failure, proxied);
  // Only a terminal failure is rejected; the rest is failed, and no failure at all reads as a
  // timeout.
  if (failure && failure->isTerminal())
    return AttemptResult::rejected(code,
                                   failure->cause.empty() ? "login refused by the server" : failure->cause);
  return AttemptResult::failed(code, failure ? failure->contractMessage() : "connection timed out");
}

// Handlers are tried top down, so a type that derives from TunnelException must be caught above
// it.
AttemptResult fromError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TunnelTimeoutException&) {
    return AttemptResult::failed("window_ended", "the attempt's time ran out in a vpncmd call");
  } catch (const ClientRefusedException& e) {
    return AttemptResult::rejected("internal", e.message());
  } catch (const NetworkSetupException& e) {
    return AttemptResult::rejected("internal", e.what());
  } catch (const TunnelException& e) {
    // Only the message text tells a proxy problem apart from other client errors here.
    const bool proxy = e.message().find("AccountProxy") != std::string::npos;
    return AttemptResult::failed(proxy ? "proxy_failed" : "internal", e.message());
  } catch (...) {
    return AttemptResult::failed("internal", rt::errorText(error));
  }
}

asio::awaitable<AttemptResult> attemptSteps(EngineContext& ctx, std::shared_ptr<Session> session,
                                            const VpnServer& server, std::set<std::string> pinAddresses,
                                            std::chrono::nanoseconds window) {
  auto& deps = ctx.deps;
  co_await deps.dnsConfig->checkSetup();
  co_await deps.backend->prepare();
  // `prepare` is not raced with the cancel, so a cancel during it is first noticed here.
  if (session->cancelled()) co_return AttemptResult::cancelled();

  if (auto mac = session->macPolicy.mac()) {
    co_await session->orCancel(deps.backend->ensureAdapterMac(*mac, std::nullopt));
    if (session->cancelled()) co_return AttemptResult::cancelled();
  }

  const auto route = co_await deps.hostRoutes->physicalRoute();
  if (!route) co_return AttemptResult::failed("server_unreachable", "no network (no default route)");
  // The pins go in before the tunnel's own routes, so that the client's packets to these addresses
  // keep leaving over the physical network.
  co_await deps.hostRoutes->pinHostRoutes(std::move(pinAddresses), *route);

  const auto setupStart = rt::LoopClock::now();
  co_await deps.backend->connectAccount(accountFor(*session, server), std::nullopt);
  session->lastSetup =
      std::chrono::duration_cast<std::chrono::microseconds>(rt::LoopClock::now() - setupStart);

  // The window counts from here, so the account setup does not shorten the polling: a 3 s setup
  // and a 10 s window end 13 s after setupStart.
  const auto windowEnd = rt::LoopClock::now() + window;
  bool up = false;
  std::optional<TunnelFailure> failure;
  while (!session->cancelled()) {
    auto status = co_await session->orCancel(deps.backend->poll());
    if (!status) break;
    if (status->phase == TunnelPhase::connected) {
      up = true;
      break;
    }
    // Offline alone does not end the loop, since a live client without a failure may still
    // connect.
    if (status->phase == TunnelPhase::offline && (!status->clientAlive || status->failure)) {
      failure = status->failure;
      break;
    }
    // Tested after the poll, so even a window of zero gets one look at the session.
    if (rt::LoopClock::now() >= windowEnd) break;
    co_await session->sleep(ctx.timings.poll);
  }
  if (session->cancelled()) co_return AttemptResult::cancelled();
  if (!up) {
    co_await quietCleanup(ctx);
    co_return notUp(failure, session->request.proxy.has_value());
  }

  co_await deps.tunnelLink->startDhcp();
  auto cancelled = [session] { return session->cancelled(); };
  auto lease = co_await session->orCancel(deps.tunnelLink->waitForLease(ctx.timings.dhcpWait, cancelled));
  if (session->cancelled()) co_return AttemptResult::cancelled();
  // The outer optional is empty on a cancel, the inner one when no lease came in time.
  if (!lease || !*lease) {
    co_await quietCleanup(ctx);
    co_return AttemptResult::failed("server_unreachable", "no DHCP lease from the VPN", true);
  }
  const DhcpLease got = **lease;
  co_await deps.tunnelLink->bringUp(got, std::nullopt);
  // An override replaces the lease's servers as a whole; with an empty list no DNS is applied.
  const auto dns = session->request.dnsOverride.value_or(got.dnsServers);
  if (!dns.empty()) co_await deps.dnsConfig->applyDns(dns, std::nullopt);
  co_return AttemptResult::connected();
}

}  // namespace

// `server` is held by value in this frame, because attemptSteps keeps only a reference to it
// across its suspensions.
asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session, VpnServer server,
                                       std::set<std::string> pinAddresses, std::chrono::nanoseconds window) {
  std::exception_ptr error;
  try {
    co_return co_await attemptSteps(ctx, session, server, std::move(pinAddresses), window);
  } catch (...) {
    // A handler may not contain co_await, so the exception is kept and the cleanup runs after it.
    error = std::current_exception();
  }
  co_await quietCleanup(ctx);
  if (session->cancelled()) co_return AttemptResult::cancelled();
  co_return fromError(error);
}

}  // namespace qb::helper
