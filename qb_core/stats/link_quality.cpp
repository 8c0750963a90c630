/*
 * Turns loosely typed probe maps into checked link samples, renders those as JSON and log lines,
 * and reads the Linux tables and `iw` output that fill such maps. The text parsers pick out
 * figures with few range checks; LinkSample::fromMap then applies the limits and drops what does
 * not fit. The verdict on a poor link and the signal-to-noise figure are derived from the stored
 * fields whenever they are needed. An absent or refused figure stays empty and is left out of the
 * output.
 */
#include "qb_core/stats/link_quality.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "qb_core/stats/interface_names.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/iso_time.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/text_trim.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using detail::Match;
using detail::RedactPattern;

// Entries must be lower case, because readWord lowers the input before it compares.
constexpr std::string_view kPhyWords[] = {"a", "b", "g", "n", "ac", "ad", "ax", "be", "legacy"};
constexpr std::string_view kRadioWords[] = {"gsm",  "gprs",    "edge", "umts", "hspa",   "hspap", "cdma",
                                            "evdo", "tdscdma", "lte",  "nr",   "nr_nsa", "iwlan"};

// A whole number with an optional sign, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars accepts a minus but no plus, so a plus is taken off first: "+7" gives 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the end of the text refuses "12a", and the error code refuses numbers beyond 64
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a whole number from a JSON integer, real or numeric string. A value outside the range
// gives none and is not clamped: an "rssi" of 0 with the range -120 to -1 is dropped, as is a
// boolean or null.
std::optional<int> readInteger(const boost::json::value* v, int least, int greatest) {
  if (!v) return std::nullopt;
  std::optional<std::int64_t> n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // A larger unsigned value leaves n empty and is refused by the final check.
    if (v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      n = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::round(d);  // halves away from zero
    // The range is tested while the value is still a double, since converting one that does not
    // fit the integer type is undefined. The test for finite values above keeps out NaN, for which
    // both comparisons would be false.
    if (d < least || d > greatest) return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else if (v->is_string()) {
    n = parseInteger(trimWhitespace(std::string_view(v->get_string())));
  }
  if (!n || *n < least || *n > greatest) return std::nullopt;
  return static_cast<int>(*n);
}

// The array is taken by reference so that its length is deduced and std::begin and std::end work
// on it.
template <std::size_t N>
std::optional<std::string> readWord(const boost::json::value* v, const std::string_view (&allowed)[N]) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string word = lowerAscii(trimWhitespace(std::string_view(v->get_string())));
  if (std::find(std::begin(allowed), std::end(allowed), word) == std::end(allowed)) return std::nullopt;
  return word;
}

std::optional<bool> readFlag(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64() || v->is_uint64()) {
    // Capping at 2 keeps a huge unsigned value from turning negative in the cast. Since 2 is
    // neither 0 nor 1, it ends as none.
    auto n = v->is_int64() ? v->get_int64()
                           : static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), 2));
    if (n == 1) return true;
    if (n == 0) return false;
    return std::nullopt;
  }
  if (v->is_string()) {
    // Strings are compared as they are, without trimming or lowering: "TRUE" gives none.
    std::string_view s = v->get_string();
    if (s == "1" || s == "true") return true;
    if (s == "0" || s == "false") return false;
  }
  return std::nullopt;
}

const boost::json::value* field(const boost::json::object& map, std::string_view key) {
  // Gives a null pointer for an absent key, which the read functions above take as no value.
  return map.if_contains(key);
}

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
  };
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Trailing white space leaves an empty last piece, which this test drops.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls `each` with every line of the text split at "\n"; stops when it
// answers true.
template <class Each>
void forEachLine(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (true) {
    // Text ending in a line end yields one more, empty line, and empty text yields a single empty
    // line. The callbacks must cope with both.
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (each(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// A table column such as "-56." as a whole number of dBm.
std::optional<int> dbmColumn(std::string_view column) {
  std::string digits;
  for (char c : column)
    if (c != '.') digits += c;
  // A column of dots alone has no number left in it.
  if (digits.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  value = std::round(value);
  // With these limits "-56." gives -56, while "-256" gives none.
  if (value < -119 || value > -1) return std::nullopt;
  return static_cast<int>(value);
}

// The lines of `iw dev <name> link` that the probe reads. The leading blanks
// of a line are matched without line ends: a match after blank lines is the
// same match from its own line, and a long run of empty lines stays linear.
struct IwPatterns {
  std::unique_ptr<const RedactPattern> signal =
      RedactPattern::compileFixed(R"re(^[^\S\n]*signal:\s*(-?\d+)\s*dBm)re", RedactPattern::kMultiline);
  // Only the whole part is captured, so "866.7 MBit/s" reads as 866. The fraction is matched
  // outside the group so that the unit can still follow.
  std::unique_ptr<const RedactPattern> txRate = RedactPattern::compileFixed(
      R"re(^[^\S\n]*tx bitrate:\s*(\d+)(?:\.\d+)?\s*MBit/s)re", RedactPattern::kMultiline);
  std::unique_ptr<const RedactPattern> rxRate = RedactPattern::compileFixed(
      R"re(^[^\S\n]*rx bitrate:\s*(\d+)(?:\.\d+)?\s*MBit/s)re", RedactPattern::kMultiline);
  std::unique_ptr<const RedactPattern> freq =
      RedactPattern::compileFixed(R"re(^[^\S\n]*freq:\s*(\d+))re", RedactPattern::kMultiline);
  // Searched in what follows the first "tx bitrate:" of a line.
  std::unique_ptr<const RedactPattern> width =
      RedactPattern::compileFixed(R"re(\b(20|40|80|160|320)MHz)re", 0);
  std::unique_ptr<const RedactPattern> highPhy = RedactPattern::compileFixed(R"re(\b(EHT|HE|VHT)-MCS)re", 0);
  // This also matches the "MCS 9" inside "VHT-MCS 9", because the hyphen is a word boundary.
  // Callers must therefore try highPhy first.
  std::unique_ptr<const RedactPattern> htPhy = RedactPattern::compileFixed(R"re(\b(MCS) \d)re", 0);
};

const IwPatterns& iwPatterns() {
  // The patterns are compiled once, at the first call, and then shared. The language makes the
  // first initialisation of a local static safe across threads.
  static const IwPatterns compiled;
  return compiled;
}

// The pattern's first group must capture digits with at most a leading minus, as the signal, rate
// and frequency patterns do; the end of the parse is not checked here.
std::optional<std::int64_t> firstInteger(const RedactPattern& pattern, std::string_view text) {
  Match m{};
  if (!pattern.find(text, 0, m)) return std::nullopt;
  std::string_view digits = m.group(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A run of digits too long for 64 bits counts as no figure.
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Group 1 of the first match of `pattern` after the first "tx bitrate:" of any line,
// in line order: what "tx bitrate:.*?<pattern>" finds first.
std::optional<std::string> afterTxBitrate(const RedactPattern& pattern, std::string_view text) {
  constexpr std::string_view kLabel = "tx bitrate:";
  std::optional<std::string> found;
  std::size_t from = 0;
  while (!found) {
    std::size_t label = text.find(kLabel, from);
    if (label == std::string_view::npos) break;
    std::size_t lineEnd = text.find('\n', label);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    Match m{};
    // Cutting the text at the line end keeps a match from being taken from a later line, while the
    // start offset skips what comes before the label.
    if (pattern.find(text.substr(0, lineEnd), label + kLabel.size(), m)) found = std::string(m.group(1));
    // A labelled line without a match does not end the search; it goes on with the next label
    // further down.
    from = lineEnd;
  }
  return found;
}

// Maps a frequency in MHz to its band: 2437 gives 2, 5180 gives 5 and 5955 gives 6. The 5 and 6
// bands meet without overlap at 5924 and 5925, and values outside the three ranges give none.
std::optional<int> bandOf(std::int64_t mhz) {
  if (mhz >= 2400 && mhz <= 2499) return 2;
  if (mhz >= 4900 && mhz <= 5924) return 5;
  if (mhz >= 5925 && mhz <= 7199) return 6;
  return std::nullopt;
}

std::string isoWithMicros(LinkSample::Time time) {
  // Floor rounds down for times before the epoch too, so the remainder below is never negative.
  auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  std::string text = formatIsoUtc(MillisTime(millis.time_since_epoch()));
  auto micros = (time - millis).count();
  if (micros != 0 && !text.empty() && text.back() == 'Z') {
    char digits[4];
    // Three digits and the terminating zero fill the buffer. Padding matters: a remainder of 7
    // must be inserted as 007 before the Z, or it would read as 700.
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(micros));
    text.insert(text.size() - 1, digits);
  }
  return text;
}

}  // namespace

std::string_view text(LinkPoor poor) noexcept {
  switch (poor) {
    case LinkPoor::yes:
      return "1";
    case LinkPoor::no:
      return "0";
    case LinkPoor::unknown:
      break;
  }
  return "na";
}

// The enum value is the index, so the name tables must keep the order of their enums.
// LinkSample::fromMap relies on the same match when it goes from word to kind.
std::string_view name(LinkKind kind) noexcept { return kLinkKindNames[static_cast<int>(kind)]; }
std::string_view name(LinkEvent event) noexcept { return kLinkEventNames[static_cast<int>(event)]; }

// Builds a sample without failing on odd input: each field is checked on its own, and one that is
// missing, of the wrong type or out of range stays empty while the rest are kept.
LinkSample LinkSample::fromMap(const boost::json::object& map, Time time) {
  LinkSample s;
  s.at = time;
  // Stays in force when "kind" is missing, not a string or a word outside the table.
  s.kind = LinkKind::other;
  if (const auto* kind = field(map, "kind"); kind && kind->is_string()) {
    std::string word = lowerAscii(trimWhitespace(std::string_view(kind->get_string())));
    for (std::size_t i = 0; i < std::size(kLinkKindNames); ++i)
      if (kLinkKindNames[i] == word) s.kind = static_cast<LinkKind>(i);
  }
  // Wi-Fi figures are read for this kind only, so an "rssi" sent with an Ethernet link never
  // reaches the output.
  if (s.kind == LinkKind::wifi) {
    s.rssi = readInteger(field(map, "rssi"), -120, -1);
    s.noise = readInteger(field(map, "noise"), -120, -1);
    s.quality = readInteger(field(map, "quality"), 0, 100);
    s.tx = readInteger(field(map, "tx"), 1, 100000);
    s.rx = readInteger(field(map, "rx"), 1, 100000);
    s.band = readInteger(field(map, "band"), 2, 6);
    // The range check lets 3 and 4 through, which are not bands.
    if (s.band && *s.band != 2 && *s.band != 5 && *s.band != 6) s.band.reset();
    s.ch = readInteger(field(map, "ch"), 1, 233);
    s.width = readInteger(field(map, "width"), 20, 320);
    if (s.width && *s.width != 20 && *s.width != 40 && *s.width != 80 && *s.width != 160 && *s.width != 320)
      s.width.reset();
    s.phy = readWord(field(map, "phy"), kPhyWords);
  }
  if (s.kind == LinkKind::cellular) {
    s.radio = readWord(field(map, "radio"), kRadioWords);
    s.level = readInteger(field(map, "level"), 0, 4);
    s.rsrp = readInteger(field(map, "rsrp"), -156, -31);
    s.rsrq = readInteger(field(map, "rsrq"), -43, 20);
    s.sinr = readInteger(field(map, "sinr"), -23, 40);
  }
  // Unlike the figures above, the flags are read for every kind.
  s.validated = readFlag(field(map, "validated"));
  s.metered = readFlag(field(map, "metered"));
  s.expensive = readFlag(field(map, "expensive"));
  s.constrained = readFlag(field(map, "constrained"));
  return s;
}

// The distance between signal and noise in dB: -56 against -95 gives 39. It needs both figures,
// and a signal below the noise gives none.
std::optional<int> LinkSample::snr() const {
  if (!rssi || !noise) return std::nullopt;
  int difference = *rssi - *noise;
  if (difference < 0 || difference > 120) return std::nullopt;
  return difference;
}

LinkPoor LinkSample::poor() const {
  // The limit itself still passes: an rssi of -75 is not poor, -76 is.
  auto below = [](int value, int limit) { return value < limit ? LinkPoor::yes : LinkPoor::no; };
  switch (kind) {
    case LinkKind::wifi:
      // The first figure present decides alone. With an rssi of -60 the link is not poor, even if
      // the quality is 10.
      if (rssi) return below(*rssi, -75);
      if (quality) return below(*quality, 50);
      return LinkPoor::unknown;
    case LinkKind::cellular:
      // Levels 0 and 1 are poor, 2 to 4 are not. The rsrp counts only when there is no level.
      if (level) return below(*level, 2);
      if (rsrp) return below(*rsrp, -110);
      return LinkPoor::unknown;
    case LinkKind::ethernet:
      return LinkPoor::no;
    case LinkKind::other:
    case LinkKind::none:
      break;
  }
  return LinkPoor::unknown;
}

boost::json::object LinkSample::toJson() const {
  boost::json::object o;
  o["at"] = isoWithMicros(at);
  o["kind"] = name(kind);
  // Generic because the fields are optionals of int, bool and string. An empty one adds no key at
  // all, so readers must not expect a null.
  auto put = [&o](std::string_view key, const auto& field) {
    if (field) o[key] = *field;
  };
  put("rssi", rssi);
  put("noise", noise);
  put("snr", snr());
  put("quality", quality);
  put("tx", tx);
  put("rx", rx);
  put("band", band);
  put("ch", ch);
  put("width", width);
  put("phy", phy);
  put("radio", radio);
  put("level", level);
  put("rsrp", rsrp);
  put("rsrq", rsrq);
  put("sinr", sinr);
  put("validated", validated);
  put("metered", metered);
  put("expensive", expensive);
  put("constrained", constrained);
  o["poor"] = text(poor());
  return o;
}

// The sample as "key=value" texts in the same order as toJson. A new field has to be added in both
// places. The time and the verdict are not included.
std::vector<std::string> LinkSample::_pairs() const {
  std::vector<std::string> pairs{"kind=" + std::string(name(kind))};
  auto number = [&pairs](std::string_view key, std::optional<int> value) {
    if (value) pairs.push_back(std::string(key) + "=" + std::to_string(*value));
  };
  auto word = [&pairs](std::string_view key, const std::optional<std::string>& value) {
    if (value) pairs.push_back(std::string(key) + "=" + *value);
  };
  auto flag = [&pairs](std::string_view key, std::optional<bool> value) {
    if (value) pairs.push_back(std::string(key) + "=" + (*value ? "1" : "0"));
  };
  number("rssi", rssi);
  number("noise", noise);
  number("snr", snr());
  number("quality", quality);
  number("tx", tx);
  number("rx", rx);
  number("band", band);
  number("ch", ch);
  number("width", width);
  word("phy", phy);
  word("radio", radio);
  number("level", level);
  number("rsrp", rsrp);
  number("rsrq", rsrq);
  number("sinr", sinr);
  flag("validated", validated);
  flag("metered", metered);
  flag("expensive", expensive);
  flag("constrained", constrained);
  return pairs;
}

// Joins the pairs with blanks, as in " rssi=-56 noise=-95 snr=39", then adds the age if given, and
// ends with the verdict. An age of 61.9 s is written as 61.
std::string LinkSample::logLine(LinkEvent event, std::optional<std::chrono::microseconds> age) const {
  std::string line = "link at=" + std::string(name(event));
  for (const auto& pair : _pairs()) line += " " + pair;
  if (age) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
    // A clock that was set back between sample and loss would give a negative age, which is shown
    // as 0.
    line += " age=" + std::to_string(std::max<std::int64_t>(seconds, 0));
  }
  line += " poor=" + std::string(text(poor()));
  return line;
}

// Takes the first default route in table order that does not belong to a tunnel; route metrics are
// not compared.
std::optional<std::string> linuxDefaultInterface(std::string_view routeTable) {
  std::optional<std::string> found;
  bool header = true;
  forEachLine(routeTable, [&](std::string_view line) {
    if (header) {
      header = false;
      // Answering false only means "go on", so the heading line is skipped here.
      return false;
    }
    auto columns = fields(trimWhitespace(line));
    // The second column is the destination in hexadecimal, and all zeros mark a default route. The
    // size test comes first because a trailing empty line has no columns.
    if (columns.size() < 2 || columns[1] != "00000000") return false;
    // A VPN's own default route is passed over: with "tun0" listed before "eth0", the answer is
    // "eth0", the link underneath.
    if (isTunnelKeyInterfaceName(columns[0])) return false;
    found = std::string(columns[0]);
    return true;
  });
  return found;
}

boost::json::object parseProcNetWireless(std::string_view table, std::string_view interfaceName) {
  boost::json::object out;
  std::optional<std::string_view> rest;
  forEachLine(table, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    // The colon ends the interface name, so lines without one, such as the headings, are skipped.
    if (colon == std::string_view::npos || colon == 0) return false;
    // The whole name is compared, so "wlan1" does not pick up the line of "wlan10".
    if (trimWhitespace(line.substr(0, colon)) != interfaceName) return false;
    rest = line.substr(colon + 1);
    return true;
  });
  if (!rest) return out;
  // After the name come status, link, level and noise. From "0000 54. -56. -256" the third column
  // gives an rssi of -56, and the fourth is out of range and leaves noise out.
  auto columns = fields(trimWhitespace(*rest));
  if (columns.size() < 4) return out;
  if (auto level = dbmColumn(columns[2])) out["rssi"] = *level;
  if (auto noise = dbmColumn(columns[3])) out["noise"] = *noise;
  return out;
}

// Picks figures out of the text of `iw dev <name> link`. A line reading "tx bitrate: 866.7 MBit/s
// VHT-MCS 9 80MHz" gives tx 866, width 80 and phy "ac". Each figure is looked up separately, so a
// missing line costs only its own key.
boost::json::object parseIwLink(std::string_view output) {
  const auto& p = iwPatterns();
  boost::json::object out;
  // Stored without a range check, which is left to LinkSample::fromMap.
  if (auto rssi = firstInteger(*p.signal, output)) out["rssi"] = *rssi;
  if (auto tx = firstInteger(*p.txRate, output)) out["tx"] = *tx;
  if (auto rx = firstInteger(*p.rxRate, output)) out["rx"] = *rx;
  if (auto mhz = firstInteger(*p.freq, output))
    if (auto band = bandOf(*mhz)) out["band"] = *band;
  // std::stoi cannot throw here, since the pattern captures just one of five short numbers.
  if (auto width = afterTxBitrate(*p.width, output)) out["width"] = std::stoi(*width);
  // The newer generations must be tried before htPhy, whose pattern fits their lines as well and
  // would report them as "n".
  if (auto generation = afterTxBitrate(*p.highPhy, output)) {
    out["phy"] = *generation == "EHT" ? "be" : *generation == "HE" ? "ax" : "ac";
  } else if (afterTxBitrate(*p.htPhy, output)) {
    out["phy"] = "n";
  }
  return out;
}

}  // namespace qb
