// Arbitrary proxy answers through the CONNECT answer-head reader, fed in
// chunks as a socket would deliver them. The only refusal allowed is the
// head-size limit; the status must not depend on how the bytes were split.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/net/proxy_tunnel.hpp"

namespace {

// The status once the head is complete, none while incomplete, -2 when refused.
std::optional<int> feed(std::string_view bytes, std::size_t chunk) {
  std::string collected;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    collected.append(bytes.substr(at, chunk));
    try {
      if (auto s = qb::readProxyStatus(collected)) return s;
    } catch (const qb::ProxyTunnelException&) {
      if (collected.size() <= qb::kProxyAnswerHeadLimit) std::abort();
      return -2;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = feed(bytes, bytes.size() + 1);
  auto split = feed(bytes, chunk);
  // A head that ends within the limit reads the same however it was split.
  if (whole && *whole != -2 && split != whole) std::abort();
  if (whole && *whole > 999) std::abort();
  return 0;
}
