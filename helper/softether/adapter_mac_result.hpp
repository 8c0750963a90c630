#pragma once

// The answer to "make the tunnel adapter carry this MAC".

#include <string>

namespace qb::helper {

// `ready`: the adapter carries the wanted MAC; `unchanged`: it does not, or
// that is not known; `notRunning`: no client to ask (other drivers only).
enum class AdapterMacResult { ready, unchanged, notRunning };

// "AdapterMacResult.ready"
inline std::string toString(AdapterMacResult result) {
  switch (result) {
    case AdapterMacResult::ready:
      return "AdapterMacResult.ready";
    case AdapterMacResult::unchanged:
      return "AdapterMacResult.unchanged";
    case AdapterMacResult::notRunning:
      break;
  }
  return "AdapterMacResult.notRunning";
}

}  // namespace qb::helper
