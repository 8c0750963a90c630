/*
 * Turns tunnel failures and phases into text, marking refused certificates with "tls: " in front.
 */
#include "helper/softether/tunnel_status.hpp"

namespace qb::helper {

std::string TunnelFailure::contractMessage() const {
  return isCertificateRefused() ? "tls: " + cause : cause;
}

std::string TunnelFailure::toString() const {
  return "TunnelFailure(" + std::to_string(code) + ": " + cause + ")";
}

std::string toString(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::connected:
      return "TunnelPhase.connected";
    case TunnelPhase::connecting:
      return "TunnelPhase.connecting";
    case TunnelPhase::offline:
      break;
  }
  // Shared by offline and by a value outside the enumerators.
  return "TunnelPhase.offline";
}

}  // namespace qb::helper
