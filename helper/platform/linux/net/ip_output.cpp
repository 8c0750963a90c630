/*
 * Turns the text `ip` prints into values, passing over lines that do not fit instead of raising an
 * error. Output is cut into lines and lines into words, and a value is found by the keyword before
 * it, so further words in a line do no harm. An empty optional means that no line qualified.
 * Addresses are checked either by their shape alone or by a full parse with inet_pton.
 */
#include "helper/platform/linux/net/ip_output.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <sstream>

#include "helper/platform/tunnel_link.hpp"

namespace qb::helper {

namespace {

std::int64_t metricOf(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole word must be a number that fits: "12x", an empty word or an overflow gives 0, the
  // same as a line without a metric.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool dottedQuadShape(std::string_view text) {
  // One to three digits per part; the value is not checked.
  int parts = 0, digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  // `parts` counts the dots, so four numbers give 3; the digit check refuses a text that ends in a
  // dot.
  return parts == 3 && digits > 0;
}

}  // namespace

std::vector<std::string> outputLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=`, a final line feed yields one more, empty line, and an empty text yields a single
  // empty line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<PhysicalRoute> parseDefaultRoute(std::string_view ipRouteOutput) {
  std::optional<PhysicalRoute> best;
  std::int64_t bestMetric = 2147483648LL;
  for (const auto& raw : outputLines(ipRouteOutput)) {
    auto words = splitWords(raw);
    if (words.empty() || words[0] != "default") continue;
    std::optional<std::string> gateway, device;
    // A route without a metric keeps 0 and so beats one with metric 100.
    std::int64_t metric = 0;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "via") gateway = words[i + 1];
      if (words[i] == "dev") device = words[i + 1];
      if (words[i] == "metric") metric = metricOf(words[i + 1]);
    }
    if (!device || *device == TunnelLink::kTunnelInterface) continue;
    if (metric < bestMetric) {
      bestMetric = metric;
      best = PhysicalRoute{gateway, *device, std::nullopt};
    }
  }
  return best;
}

std::optional<std::string> parsePrimaryAddress(std::string_view ipAddrOutput) {
  for (const auto& raw : outputLines(ipAddrOutput)) {
    auto words = splitWords(raw);
    bool secondary = false;
    std::optional<std::size_t> inet;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "secondary") secondary = true;
      // Whole words are compared, so "inet6" does not match.
      if (!inet && words[i] == "inet") inet = i;
    }
    if (secondary || !inet || *inet + 1 >= words.size()) continue;
    std::string address = words[*inet + 1].substr(0, words[*inet + 1].find('/'));
    if (dottedQuadShape(address)) return address;
  }
  return std::nullopt;
}

// Filters the lines first and joins them again, so that the choice of address stays in one place.
std::optional<std::string> parsePrimaryAddressOn(std::string_view ipAddrOutput, std::string_view device) {
  std::string lines;
  for (const auto& raw : outputLines(ipAddrOutput)) {
    auto words = splitWords(raw);
    if (words.size() < 2 || words[1] != device) continue;
    lines += raw;
    lines += '\n';
  }
  return parsePrimaryAddress(lines);
}

std::vector<std::string> splitWords(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool isIpv4Address(std::string_view text) {
  // inet_pton stops at a NUL, so text after one would go unchecked.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  in_addr parsed{};
  return ::inet_pton(AF_INET, copy.c_str(), &parsed) == 1;
}

}  // namespace qb::helper
