#include "helper/app/helper_config.hpp"

#include <charconv>
#include <cstdlib>

#include "qb_core/servers/host_text.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::helper {

std::optional<std::int64_t> parseEnvInteger(std::string_view text) {
  text = trimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

HelperConfig HelperConfig::fromEnvironment() {
  return fromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

HelperConfig HelperConfig::fromEnvironment(const Getenv& getenv) {
  HelperConfig c;
  if (auto v = getenv("QUILLBARROW_MIN_UID")) c.peerPolicy.minUid = parseEnvInteger(*v).value_or(1000);
  if (auto v = getenv("QUILLBARROW_ALLOWED_UIDS")) {
    std::string_view rest(*v);
    for (;;) {
      const auto comma = rest.find(',');
      if (auto uid = parseEnvInteger(rest.substr(0, comma))) c.peerPolicy.allowedUids.insert(*uid);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  c.peerPolicy.allowUnknownPeer = getenv("QUILLBARROW_ALLOW_UNKNOWN_PEER") == std::optional<std::string>("1");
  c.allowAnyHost = getenv("QUILLBARROW_ALLOW_ANY_HOST") == std::optional<std::string>("1");
  return c;
}

}  // namespace qb::helper
