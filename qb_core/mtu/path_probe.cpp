/*
 * Sends one echo through the link and maps its outcome to a path answer, throwing when no echo
 * could be made.
 */
#include "qb_core/mtu/path_probe.hpp"

#include "qb_core/mtu/echo_packet.hpp"

namespace qb {

boost::asio::awaitable<PathProbeResult> probeThrough(DfEchoLink& link, int payloadSize, std::string target) {
  // An IPv4 packet holds 65535 bytes including 20 of IP and 8 of ICMP header, so 65507 is the
  // largest payload; 65508 is refused without touching the link or checking the target.
  if (payloadSize < 0 || payloadSize > 65535 - 20 - 8) co_return PathProbeResult::tooBigLocal;
  if (!parseIpv4(target)) {
    throw PathProbeUnavailable("probe target \"" + target + "\" is not an IPv4 address");
  }
  auto result = co_await link.echo(target, payloadSize, std::chrono::seconds(1));
  switch (result.outcome) {
    case EchoOutcome::reply:
      co_return PathProbeResult::ok;
    case EchoOutcome::tooBigLocal:
      co_return PathProbeResult::tooBigLocal;
    case EchoOutcome::noReply:
      co_return PathProbeResult::tooBigPath;
    case EchoOutcome::unavailable:
      break;
  }
  throw PathProbeUnavailable(result.detail.value_or("the echo probe is not available"));
}

}  // namespace qb
