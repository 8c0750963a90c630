/*
 * Adapts two engine operations to the callback types of the MTU code; each lambda captures only a
 * reference to the engine.
 */
#include "helper/client/helper_mtu.hpp"

namespace qb::helper {

MtuSender helperMtuSender(HelperVpnEngine& engine) {
  return [&engine](int payload, std::optional<std::string> host) {
    return engine.mtuProbe(payload, std::move(host));
  };
}

LiveMtuSetter helperLiveMtu(HelperVpnEngine& engine) {
  return [&engine](int mtu) { return engine.setMtu(mtu); };
}

}  // namespace qb::helper
