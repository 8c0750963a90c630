#pragma once

// The helper engine in the app's MTU measurement: its "mtuProbe" as the
// first sender of the measurement, its "setMtu" as the ladder's live change.
// The engine must outlive what these return.

#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/mtu/mtu_ladder.hpp"
#include "qb_core/mtu/mtu_sender.hpp"

namespace qb::helper {

MtuSender helperMtuSender(HelperVpnEngine& engine);
LiveMtuSetter helperLiveMtu(HelperVpnEngine& engine);

}  // namespace qb::helper
