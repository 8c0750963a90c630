/*
 * Gives each echo outcome a fixed name and builds the one-line text of a result from it, such as
 * EchoResult(noReply, poll: errno 5).
 */
#include "qb_core/mtu/df_echo_link.hpp"

namespace qb {

const char* echoOutcomeName(EchoOutcome outcome) {
  switch (outcome) {
    case EchoOutcome::reply:
      return "reply";
    case EchoOutcome::tooBigLocal:
      return "tooBigLocal";
    case EchoOutcome::noReply:
      return "noReply";
    case EchoOutcome::unavailable:
      return "unavailable";
  }
  // Reached only by a value that is none of the enumerators.
  return "unavailable";
}

std::string EchoResult::toString() const {
  std::string s = std::string("EchoResult(") + echoOutcomeName(outcome);
  if (detail) s += ", " + *detail;
  return s + ")";
}

}  // namespace qb
