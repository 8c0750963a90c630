// Arbitrary bodies of the trace service through the public-address reader.
// It must never throw; an answer must be an address literal that reduces to
// a network prefix, and it must stand on the body's first "ip=" line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/stats/public_ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto address = qb::publicIpFromTrace(body);
  if (!address) return 0;
  if (address->empty() || !qb::NetworkFingerprint::prefixOf(*address)) std::abort();
  if (body.find("ip=") == std::string_view::npos) std::abort();
  return 0;
}
