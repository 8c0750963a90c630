/*
 * Builds the account spec the VPN client connects with, either for a plain race or direct R-UDP
 * try or for a plan step. Both builders start from the same base, add their own tuning and
 * transport limits, and end in one shared finish that settles the SNI name and the size option.
 * That finish also writes the size option and the server identity to the session, so session.mtu
 * describes the account built last. The size option can also be worked out alone, which leaves the
 * session unchanged.
 */
#include "helper/engine/attempt/attempt_account.hpp"

#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/policy/request_tuning.hpp"
#include "helper/engine/policy/size_rules.hpp"

namespace qb::helper {

namespace {

AccountSpec baseAccount(const Session& session, const AttemptRoute& route, bool byDialText) {
  AccountSpec spec;
  spec.host = (byDialText || route.resolved.empty()) ? route.entry.dial : route.resolved.front();
  spec.port = route.entry.port;
  spec.hub = std::string(session.request.hub());
  spec.username = session.request.username;
  spec.password = session.request.password;
  spec.serverName = route.entry.tlsName;
  spec.proxy = route.proxy;
  return spec;
}

// The SNI name and fallback, then the size option.
AccountSpec finish(Session& session, TunnelBackend& backend, const AttemptRoute& route, AccountSpec spec,
                   const Log& log, const std::shared_ptr<FragMemory>& memory) {
  const bool sni = backend.sniName();
  auto name = accountSniName(spec, sni, route.viaBridge);
  auto fallback = accountSniFallback(spec, name, sni && backend.sniFallback(), session.request.sniFallback);
  // The fallback is worked out from the name, so the name may be moved only here.
  spec = spec.withSniName(std::move(name), fallback);

  // Cleared ahead of the early returns, so an account without the option does not leave an earlier
  // account's values on the session.
  session.mtu.sizeOption.reset();
  session.mtu.fragServer.reset();
  if (!session.request.sizeSeeds || !backend.sizeNegotiation()) return spec;
  auto option = sizeOptionOf(session, backend, spec, memory);
  if (!option) {
    log.info("negotiated sizes: not asked (Manual MTU out of 576..1500)");
    return spec;
  }
  session.mtu.sizeOption = option;
  session.mtu.fragServer = fragServerOf(spec.host, sizeCarriers(spec));
  return spec.withQbSize(option);
}

}  // namespace

std::optional<QbSizeOption> sizeOptionOf(const Session& session, TunnelBackend& backend,
                                         const AccountSpec& spec, const std::shared_ptr<FragMemory>& memory) {
  if (!session.request.sizeSeeds || !backend.sizeNegotiation()) return std::nullopt;
  // The first source present decides alone: with a live MTU state, neither the plan step nor the
  // request is looked at.
  std::optional<int> mtu;
  if (session.mtu.live)
    mtu = session.mtu.live->mtu;
  else if (session.planStep.applied)
    mtu = session.planStep.applied->mtu;
  else if (session.request.tuning)
    mtu = session.request.tuning->mtu;
  const bool automatic = session.runsPlan() || session.request.tuningAuto == true;
  const std::optional<std::string> network = session.mtu.fragNetwork;
  const std::string host = spec.host;
  // Without a memory there is no bet. The memory pointer is captured by reference, so this
  // callback must not outlive the call.
  const CarrierTest bet = [&memory, network, host](std::string_view carrier) {
    return memory && memory->bets(carrier, network, host);
  };
  return sizeOptionFor(spec, automatic, bet, mtu, session.request.sizeSeeds);
}

AccountSpec raceAccount(Session& session, TunnelBackend& backend, const AttemptRoute& route,
                        std::optional<int> rudpPort, const Log& log,
                        const std::shared_ptr<FragMemory>& memory) {
  AccountSpec spec = baseAccount(session, route, route.entry.relay);
  const auto legacy = legacyAccountTuning(session.request.tuning, session.request.tuningAuto == true);
  spec.tuning = legacy.tuning;
  // An all-relay start turns UDP acceleration off even when there is no tuning; a default profile
  // then carries the flag.
  if (session.start.allRelay)
    spec.tuning = spec.tuning.value_or(TuningProfile{}).copyWith({.udpAcceleration = false});
  const bool proxied = route.proxy.has_value();
  // tcpOnly and transports exclude each other. On a direct race, a mask of TCP alone gives tcpOnly
  // and leaves transports unset, while a wider mask goes into transports unless the session is TCP
  // only. A proxied race gets no mask, and a bridge or a direct R-UDP port gets neither.
  spec.tcpOnly =
      !route.viaBridge && !rudpPort && (session.tcpOnly || (!proxied && route.raceMask == kTransportTcp));
  if (!route.viaBridge && !proxied && !rudpPort && !session.tcpOnly && route.raceMask != kTransportTcp)
    spec.transports = route.raceMask;
  spec.rudpPort = rudpPort;
  return finish(session, backend, route, std::move(spec), log, memory);
}

AccountSpec planAccount(Session& session, TunnelBackend& backend, const AttemptRoute& route,
                        const PlanStep& step, const Log& log, const std::shared_ptr<FragMemory>& memory) {
  AccountSpec spec = baseAccount(session, route, false);
  spec.tuning = step.applied;
  const bool proxied = route.proxy.has_value();
  // Behind a proxy the TCP lanes leave the flag off, unlike the race account, where
  // session.tcpOnly also holds with a proxy.
  spec.tcpOnly = (step.lane == AutoLane::tcpPrimary || step.lane == AutoLane::tcpOtherPorts) && !proxied;
  if (step.lane == AutoLane::restrictedRudp) spec.rudpPort = step.port;
  if (step.lane == AutoLane::restrictedDns) spec.transports = kTransportRudpDns;
  if (step.lane == AutoLane::restrictedIcmp) spec.transports = kTransportRudpIcmp;
  return finish(session, backend, route, std::move(spec), log, memory);
}

}  // namespace qb::helper
