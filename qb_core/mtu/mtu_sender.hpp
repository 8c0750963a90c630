#pragma once

// An MTU sender sends one don't-fragment probe with an ICMP payload of a
// given size to a host (its default target when none) and answers whether it
// passed. It throws MtuProbeUnsupported when it cannot probe at all; any other
// failure counts as too big for the path where senders are used.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/mtu/df_echo_link.hpp"
#include "qb_core/mtu/mtu_prober.hpp"
#include "qb_core/mtu/probe_outcome.hpp"

namespace qb {

using MtuSender =
    std::function<boost::asio::awaitable<MtuProbeOutcome>(int payload, std::optional<std::string> host)>;

// A prober as a sender; the prober lives as long as the sender.
MtuSender senderOf(std::shared_ptr<MtuProber> prober);

// Tries the senders in order and stays with the first that can probe: one
// index shared by every call, moved past a sender that answers unsupported
// or throws MtuProbeUnsupported (a concurrent call that already moved it is
// not moved again). Other failures pass through and leave the index alone.
// Past the end: MtuProbeUnsupported "no sender (REASON)", with the reason
// of the first sender skipped ("no sender" for an empty list).
MtuSender firstSupportedMtuSender(std::vector<MtuSender> senders);

// The built-in ICMP sender: one don't-fragment echo over `link` (the Linux
// echo link on the caller's executor when none), to the host or the first
// public resolver. A reply is ok, a local refusal too big locally, anything
// else too big for the path; no echo at all is MtuProbeUnsupported.
MtuSender builtinIcmpMtuSender(std::shared_ptr<DfEchoLink> link = nullptr);

}  // namespace qb
