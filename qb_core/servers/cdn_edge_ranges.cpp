/*
 * Reads CDN address ranges from JSON, compares their revision with the set built into the program,
 * and draws random edge addresses from them. The ranges are kept as normalised text and parsed
 * into Cidr values again whenever an address is tested or drawn. Revisions are split into digit
 * runs by one helper, which both the reader and the comparison use, so a revision accepted on
 * reading can also be ordered.
 */
#include "qb_core/servers/cdn_edge_ranges.hpp"

#include <algorithm>
#include <array>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/servers/cidr.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_array.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {

namespace {

namespace bj = boost::json;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// ^(\d{4})-(\d{2})-(\d{2})(?:\.(\d+))?$ as its four digit runs; the serial is
// empty when absent.
std::optional<std::array<std::string_view, 4>> splitRev(std::string_view s) noexcept {
  // Takes exactly n digits off the front of s, or leaves s untouched and gives nothing. The
  // returned views point into the caller's text, so they are valid only as long as that text is.
  auto digits = [&](std::size_t n) -> std::optional<std::string_view> {
    if (s.size() < n || !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), isDigit))
      return std::nullopt;
    std::string_view run = s.substr(0, n);
    s.remove_prefix(n);
    return run;
  };
  auto expect = [&](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };
  std::array<std::string_view, 4> parts{};
  auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digits(2);
  if (!day) return std::nullopt;
  parts = {*year, *month, *day, std::string_view()};
  if (s.empty()) return parts;
  // A dot must be followed by at least one digit and nothing else: "2024-01-02.7" passes, while
  // "2024-01-02." and "2024-01-02.7a" do not.
  if (!expect('.') || s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  parts[3] = s;
  return parts;
}

// Compares two runs of decimal digits as numbers, whatever their length.
int compareDigits(std::string_view a, std::string_view b) noexcept {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // With leading zeros gone, the longer run is the larger number, so "010" against "9" becomes
  // "10" against "9" and gives 1. No conversion to an integer takes place, so a long serial cannot
  // overflow. An absent serial is an empty run and equals "0".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string> readCidrs(const bj::value* v,
                                   std::optional<Cidr> (*parse)(std::string_view) noexcept) {
  std::vector<std::string> out;
  const bj::array* list = json::readArray(v);
  if (!list) return out;
  for (const bj::value& item : *list) {
    if (!item.is_string()) continue;
    std::string text = lowerAscii(trimAscii(item.get_string()));
    if (!parse(text)) continue;
    // Duplicates are found by comparing the trimmed, lower-case texts, not the networks they
    // describe. The first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<Cidr> parseAll(const std::vector<std::string>& texts,
                           std::optional<Cidr> (*parse)(std::string_view) noexcept) {
  std::vector<Cidr> out;
  for (const auto& t : texts)
    if (auto c = parse(t)) out.push_back(*c);
  return out;
}

}  // namespace

std::optional<CdnEdgeRanges> CdnEdgeRanges::parse(const bj::value* value) {
  const bj::object* map = json::readObject(value);
  if (!map) return std::nullopt;
  auto rev = json::readString(json::get(*map, "rev"));
  if (!rev || !splitRev(*rev)) return std::nullopt;
  CdnEdgeRanges r;
  r.rev = std::move(*rev);
  r.v4 = readCidrs(json::get(*map, "v4"), &Cidr::parse4);
  r.v6 = readCidrs(json::get(*map, "v6"), &Cidr::parse6);
  // One family may be empty, but not both, so a result from here has at least one range to draw
  // from.
  if (r.v4.empty() && r.v6.empty()) return std::nullopt;
  return r;
}

CdnEdgeRanges CdnEdgeRanges::builtin() {
  const BuildSettings& s = buildSettings();
  return CdnEdgeRanges{s.cdnEdgeRev, s.cdnEdgeV4, s.cdnEdgeV6};
}

CdnEdgeRanges CdnEdgeRanges::newest(const std::optional<CdnEdgeRanges>& ranges) {
  CdnEdgeRanges shipped = builtin();
  // Only a strictly newer revision replaces the built-in set. On a tie, or when the given revision
  // does not parse, the built-in one stays.
  if (ranges && compareRev(ranges->rev, shipped.rev) > 0) return *ranges;
  return shipped;
}

int CdnEdgeRanges::compareRev(std::string_view a, std::string_view b) noexcept {
  auto pa = splitRev(a);
  auto pb = splitRev(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  // Year, month, day and serial are compared in that order, and the first difference decides.
  for (std::size_t i = 0; i < 4; ++i) {
    int c = compareDigits((*pa)[i], (*pb)[i]);
    if (c != 0) return c;
  }
  return 0;
}

bj::object CdnEdgeRanges::toJson() const {
  bj::object o;
  o["rev"] = rev;
  o["v4"] = json::arrayOf(v4);
  o["v6"] = json::arrayOf(v6);
  return o;
}

bool CdnEdgeRanges::contains(std::string_view address) const {
  if (auto a4 = Cidr::parseAddr4(address)) {
    for (const auto& text : v4)
      if (auto c = Cidr::parse4(text); c && c->contains(*a4)) return true;
    // Text that reads as an IPv4 address is settled here and is not tried against the IPv6 ranges.
    return false;
  }
  if (auto a6 = Cidr::parseAddr6(address)) {
    for (const auto& text : v6)
      if (auto c = Cidr::parse6(text); c && c->contains(*a6)) return true;
  }
  return false;
}

std::vector<std::string> CdnEdgeRanges::pickEdgeIps(RandomSource& random) const {
  std::vector<Cidr> ranges4 = parseAll(v4, &Cidr::parse4);
  std::vector<Cidr> ranges6 = parseAll(v6, &Cidr::parse6);
  shuffle(ranges4, random);
  shuffle(ranges6, random);

  // The reserve shrinks to the number of IPv6 ranges there are, and IPv6 in turn fills places IPv4
  // leaves free. With 15 IPv4 and 6 IPv6 ranges this takes 7 and 3; with 2 and 12 it takes 2 and
  // 8; with 15 and 1 it takes 9 and 1.
  const std::size_t reserve6 = std::min(kIpv6Reserve, ranges6.size());
  const std::size_t take4 = std::min(ranges4.size(), kMaxPicks - reserve6);
  const std::size_t take6 = std::min(ranges6.size(), kMaxPicks - take4);

  std::vector<std::string> picks4;
  std::vector<std::string> picks6;
  for (std::size_t i = 0; i < take4; ++i) picks4.push_back(ranges4[i].random(random));
  for (std::size_t i = 0; i < take6; ++i) picks6.push_back(ranges6[i].random(random));

  std::vector<std::string> out;
  std::size_t i4 = 0;
  std::size_t i6 = 0;
  // Seven IPv4 and three IPv6 picks come out as 4 4 4 6 4 4 4 6 4 6. Once one family runs out, the
  // rest of the other follows.
  while (i4 < picks4.size() || i6 < picks6.size()) {
    for (int n = 0; n < 3 && i4 < picks4.size(); ++n) out.push_back(std::move(picks4[i4++]));
    if (i6 < picks6.size()) out.push_back(std::move(picks6[i6++]));
  }
  return out;
}

}  // namespace qb
