// The bridge's request head: whatever a local client sends, the reader ends
// in one verdict, never reads past the bytes, and only accepts a CONNECT
// that carries the expected credentials.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "helper/cdn/connect_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string expected =
      qb::helper::basicProxyAuth("0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210");
  std::span<const std::uint8_t> bytes(data, size);
  auto r = qb::helper::readConnectHead(bytes, expected);
  using V = qb::helper::ConnectHeadVerdict;
  if (r.verdict == V::accepted) {
    if (r.restAt > size || r.firstLine.rfind("CONNECT ", 0) != 0) std::abort();
  }
  if (r.verdict == V::tooLong && size <= qb::helper::kConnectHeadLimit) std::abort();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)qb::helper::sameText(text, expected);
  return 0;
}
