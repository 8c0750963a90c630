// Arbitrary text as `iw dev <name> link` output, as the wireless table and as
// the route table. The readers must not fail or hang on long lines, and what
// they read must make a sample.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qb_core/stats/link_quality.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::object answer{{"kind", "wifi"}};
  for (const auto& entry : qb::parseProcNetWireless(text, "wlan0")) answer[entry.key()] = entry.value();
  for (const auto& entry : qb::parseIwLink(text)) answer[entry.key()] = entry.value();
  auto sample = qb::LinkSample::fromMap(answer, {});
  (void)sample.logLine(qb::LinkEvent::periodic);
  (void)qb::linuxDefaultInterface(text);
  return 0;
}
