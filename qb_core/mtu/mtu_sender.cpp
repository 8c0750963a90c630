/*
 * Builds the functions that send MTU probes: a prober wrapped as a sender, an ordered fallback
 * over several senders, and the built-in ICMP echo. The returned functions hold their state
 * through shared pointers, so copies of one sender work on the same index or the same link. An
 * echo that cannot be made surfaces as MtuProbeUnsupported, the signal on which the fallback chain
 * moves to its next sender.
 */
#include "qb_core/mtu/mtu_sender.hpp"

#include <boost/asio/this_coro.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/mtu/path_probe.hpp"

namespace qb {

namespace asio = boost::asio;

MtuSender senderOf(std::shared_ptr<MtuProber> prober) {
  return [prober](int payload, std::optional<std::string> host) -> asio::awaitable<MtuProbeOutcome> {
    return prober->probe(payload, std::move(host));
  };
}

namespace {

struct FirstSupported {
  std::vector<MtuSender> senders;
  std::size_t index = 0;
  // Why the first skipped sender could not probe: past the end that is the
  // reason worth telling (the built-in echo's refusal, say), not "no sender".
  std::optional<std::string> firstReason;
};

asio::awaitable<MtuProbeOutcome> firstSupportedCall(std::shared_ptr<FirstSupported> s, int payload,
                                                    std::optional<std::string> host) {
  while (s->index < s->senders.size()) {
    const std::size_t tried = s->index;
    std::string reason = "answered unsupported";
    try {
      // The host is copied, not moved, because the next sender in the loop may need it again.
      const MtuProbeOutcome outcome = co_await s->senders[tried](payload, host);
      if (outcome != MtuProbeOutcome::unsupported) co_return outcome;
    } catch (const MtuProbeUnsupported& e) {
      reason = e.message();
    }
    // Another call may have advanced the index during the await. If two calls both find sender 0
    // unsupported, the first sets the index to 1 and the second leaves it there, so sender 1 is
    // still tried.
    if (s->index == tried) {
      s->index = tried + 1;
      if (!s->firstReason) s->firstReason = reason;
    }
  }
  throw MtuProbeUnsupported(s->firstReason ? "no sender (" + *s->firstReason + ")" : "no sender");
}

std::string defaultProbeTarget() {
  const auto& resolvers = buildSettings().publicResolvers;
  return resolvers.empty() ? std::string() : resolvers.front();
}

asio::awaitable<MtuProbeOutcome> builtinIcmpCall(std::shared_ptr<std::shared_ptr<DfEchoLink>> link,
                                                 int payload, std::optional<std::string> host) {
  // The executor is known only once the coroutine runs, so the link is made on the first call and
  // then kept for later ones.
  if (!*link) *link = std::make_shared<LinuxDfEchoLink>(co_await asio::this_coro::executor);
  // Keeps the link alive across the echo, whatever happens to the sender.
  std::shared_ptr<DfEchoLink> held = *link;
  PathProbeResult result;
  try {
    result = co_await probeThrough(*held, payload, host.value_or(defaultProbeTarget()));
  } catch (const PathProbeUnavailable& e) {
    throw MtuProbeUnsupported(e.message());
  }
  switch (result) {
    case PathProbeResult::ok:
      co_return MtuProbeOutcome::ok;
    case PathProbeResult::tooBigLocal:
      co_return MtuProbeOutcome::tooBigLocal;
    default:
      co_return MtuProbeOutcome::tooBigPath;
  }
}

}  // namespace

MtuSender firstSupportedMtuSender(std::vector<MtuSender> senders) {
  auto state = std::make_shared<FirstSupported>();
  state->senders = std::move(senders);
  return [state](int payload, std::optional<std::string> host) {
    // The state goes by value into the coroutine, whose frame then holds its own reference for as
    // long as the call runs.
    return firstSupportedCall(state, payload, std::move(host));
  };
}

MtuSender builtinIcmpMtuSender(std::shared_ptr<DfEchoLink> link) {
  auto shared = std::make_shared<std::shared_ptr<DfEchoLink>>(std::move(link));
  return [shared](int payload, std::optional<std::string> host) {
    return builtinIcmpCall(shared, payload, std::move(host));
  };
}

}  // namespace qb
