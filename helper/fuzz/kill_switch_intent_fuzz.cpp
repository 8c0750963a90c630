// The stored kill-switch intent as read at start-up: any bytes must give an
// intent or the format error, never a crash or another exception, and an
// intent that was read must survive being written and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/engine/kill_switch/kill_switch_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KillSwitchIntent intent;
  try {
    intent = KillSwitchIntent::fromText(text);
  } catch (const KillSwitchIntentFormatError&) {
    return 0;
  }
  if (intent.rules.tunnelInterface.empty()) std::abort();
  if (intent.rules.lane) {
    for (int port : intent.rules.lane->ports) {
      if (port < 1 || port > 65535) std::abort();
    }
  }
  for (const auto& [name, addresses] : intent.hosts) {
    if (addresses.empty()) std::abort();
  }
  if (KillSwitchIntent::fromJson(intent.toJson()) != intent) std::abort();
  return 0;
}
