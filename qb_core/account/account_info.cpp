/*
 * Turns the service's sign-in answer and the cached account into the same AccountInfo, and writes
 * the cache back out. Both readers pass members through small converters that give a default or no
 * value, so one odd member does not spoil the others. The cache keeps the check time as local text
 * through formatLocalIso and parseLocalIso, and leaves out the parsed expiration, which is derived
 * again from the raw text on each read. An announced update is judged last and apart from the
 * readers, when a caller asks updateTargetFor.
 */
#include "qb_core/account/account_info.hpp"

#include <time.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "qb_core/account/json_int.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/iso_time.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {

namespace {

// Indexed by the enum's number, so the order must follow AccountStatus and a new enumerator needs
// its name at the same place. fromJson reads the cache through this table too: a renamed entry no
// longer matches caches already written.
constexpr std::string_view kStatusNames[] = {"active", "nearExpiration", "expired", "inactive", "unknown"};

// Must not name a character that trimAscii leaves in place: parseExpiration relies on the trim to
// step past what ends a word.
bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The whole text must be the number: "-5" gives -5, while "+5", "5 " and a value beyond 64 bits
// give none.
std::optional<std::int64_t> parseDecimal(std::string_view s) noexcept {
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// An integer stays; anything else is read as the decimal text of its text
// form, and 0 when that fails.
std::int64_t toInt(const json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // A plain cast of a larger value would wrap to a negative number.
  if (v->is_uint64()) return v->get_uint64() <= INT64_MAX ? static_cast<std::int64_t>(v->get_uint64()) : 0;
  if (v->is_string()) return parseDecimal(std::string_view(v->get_string())).value_or(0);
  return 0;  // reals, booleans, null, lists and maps never read as an integer
}

// An empty text counts as absent, so a field filled through this holds either nothing or a real
// text.
std::optional<std::string> str(const json::value* v) {
  auto s = json::readString(v);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Zero and negative numbers count as absent: a plan figure that is present is at least 1.
std::optional<std::int64_t> positive(const json::value* v) {
  auto n = jsonInt(v);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

// The text form of a scalar the service sent where a text was expected.
std::string textOf(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  // to_chars gives the shortest text that reads back as the same number, whatever the locale: 2.0
  // becomes "2" and 0.5 becomes "0.5".
  if (v.is_double()) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
    return ec == std::errc() ? std::string(buf, ptr) : "";
  }
  return json::write(v);
}

// The match is exact in case and blanks, so "active" gives unknown. These are the service's
// spellings; the cache uses those of kStatusNames.
AccountStatus statusFromApi(const json::value* v) {
  auto s = json::readString(v);
  if (!s) return AccountStatus::unknown;
  if (*s == "Active") return AccountStatus::active;
  if (*s == "Near Expiration") return AccountStatus::nearExpiration;
  if (*s == "Expired") return AccountStatus::expired;
  if (*s == "Inactive account") return AccountStatus::inactive;
  return AccountStatus::unknown;
}

}  // namespace

std::string_view accountStatusName(AccountStatus s) noexcept { return kStatusNames[static_cast<int>(s)]; }

std::string toString(AccountStatus s) { return "AccountStatus." + std::string(accountStatusName(s)); }

std::set<std::string> AccountInfo::parseFeatures(const json::value* v) {
  std::set<std::string> out;
  const auto* list = json::readArray(v);
  if (!list) return out;
  for (const auto& item : *list) {
    // The limit counts distinct names kept, so skipped items and duplicates do not use it up.
    if (out.size() >= kMaxFeatures) break;
    if (!item.is_string()) continue;
    std::string f(trimAscii(std::string_view(item.get_string())));
    // Lower-casing before the insert merges "Fast" and "fast" into one entry. The unsigned char
    // parameter matters, as tolower is undefined for negative values.
    std::transform(f.begin(), f.end(), f.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto length = json::utf16Length(f);
    if (length < 1 || length > kMaxFeatureLength) continue;
    out.insert(std::move(f));
  }
  return out;
}

// Month names match in exact case, and words after the year are ignored: "Mar 7 2026 10:00" reads
// like "Mar 7 2026".
std::optional<std::chrono::year_month_day> AccountInfo::parseExpiration(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> parts;
  text = trimAscii(text);
  // The text starts with a non-blank on every round, so each one cuts off at least one character
  // and the loop ends.
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && !isSpace(text[n])) ++n;
    parts.push_back(text.substr(0, n));
    text = trimAscii(text.substr(n));
  }
  if (parts.size() < 3) return std::nullopt;
  auto month = std::find(std::begin(kMonths), std::end(kMonths), parts[0]);
  if (month == std::end(kMonths)) return std::nullopt;
  auto day = parseDecimal(parts[1]);
  auto year = parseDecimal(parts[2]);
  // The year's limits are those std::chrono::year can hold; the day is only held to 1..31,
  // whatever the month.
  if (!day || *day < 1 || *day > 31 || !year || *year < -32767 || *year > 32767) return std::nullopt;
  using namespace std::chrono;
  // Counting days from the first of the month does the rolling over: "Feb 30 2026" is February 1
  // plus 29 days, March 2.
  const auto first = sys_days(std::chrono::year(static_cast<int>(*year)) /
                              std::chrono::month(static_cast<unsigned>(month - std::begin(kMonths) + 1)) / 1);
  return year_month_day(first + days(*day - 1));
}

std::string formatLocalIso(AccountInfo::Time t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the fraction positive before 1970: -0.25 s
  // becomes second -1 and 750000 microseconds.
  const auto secs = floor<seconds>(t);
  const auto micros = (t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm local {};
  ::localtime_r(&tt, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros / 1000));
  std::string out = buf;
  // 123456 microseconds print as ".123" and then "456"; 123000 stay ".123".
  if (micros % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(micros % 1000));
    out += buf;
  }
  return out;
}

// Text without a zone is read in the process's current time zone, the one formatLocalIso writes
// in. Anything left after the seconds and fraction, such as "Z", sends the text on to
// parseIsoTime.
std::optional<AccountInfo::Time> parseLocalIso(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS[.f{1,6}]" without zone: local time.
  int y, mo, d, h, mi, s, consumed = 0;
  const std::string t(text);
  // %n is not counted among the six conversions. Demanding 19 characters turns away short fields:
  // "2026-3-7T10:00:00" matches only 17.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) == 6 &&
      consumed == 19 && t.size() >= 19) {
    std::string_view rest = std::string_view(t).substr(19);
    long long micros = 0;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
      if (n == 0) return std::nullopt;
      // The fraction is padded or cut to six digits: ".5" gives 500000, and a seventh digit is
      // dropped.
      for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < n ? rest[i] - '0' : 0);
      rest.remove_prefix(n);
    }
    if (rest.empty()) {
      // mktime would quietly roll month 13 into the next year, so the ranges are tested first.
      // Second 60 is let through as a leap second.
      if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
      struct tm local {};
      local.tm_year = y - 1900;
      local.tm_mon = mo - 1;
      local.tm_mday = d;
      local.tm_hour = h;
      local.tm_min = mi;
      local.tm_sec = s;
      // Lets mktime work out whether summer time applied on that date; 0 would put summer times
      // off by the shift.
      local.tm_isdst = -1;
      const time_t tt = ::mktime(&local);
      // -1 is mktime's error value but also the last second before 1970, so it is accepted when
      // the text itself names that day.
      if (tt == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
      return AccountInfo::Time(std::chrono::seconds(tt)) + std::chrono::microseconds(micros);
    }
  }
  // A time with a zone (or a plain date) as the server list cache reads it.
  if (auto zoned = parseIsoTime(text)) return std::chrono::time_point_cast<std::chrono::microseconds>(*zoned);
  return std::nullopt;
}

AccountInfo AccountInfo::fromApi(const json::object& a, Time checkedAt) {
  AccountInfo info;
  info.status = statusFromApi(json::get(a, "status"));
  // A null becomes an empty text and so gives no date. Text that is no date is still kept as sent.
  if (const auto* e = json::get(a, "expiration")) info.expirationRaw = textOf(*e);
  info.expiration = parseExpiration(info.expirationRaw);
  info.sessions = toInt(json::get(a, "sessions"));
  auto update = json::readString(json::get(a, "update"));
  // Only the exact text "yes" announces an update; a JSON true does not.
  info.updateAvailable = update && *update == "yes";
  // Unlike the store text, an empty URL is kept here; updateTargetFor refuses it.
  info.updateUrl = json::readString(json::get(a, "updateurl"));
  info.updateStore = str(json::get(a, "update_store"));
  info.checkedAt = checkedAt;
  if (const auto* rev = json::get(a, "servers_rev")) {
    // The revision may come as a text or a number: 12 is kept as "12".
    if (rev->is_string()) {
      info.serversRev = str(rev);
    } else if (json::isNumber(rev)) {
      info.serversRev = textOf(*rev);
    }
    // It is logged and compared with the directory's: a short token only.
    if (info.serversRev && !isRevisionToken(*info.serversRev)) info.serversRev.reset();
  }
  info.features = parseFeatures(json::get(a, "features"));
  info.planName = str(json::get(a, "plan_name"));
  info.planMbpsDown = positive(json::get(a, "plan_mbps_down"));
  info.planDevices = positive(json::get(a, "plan_devices"));
  if (const auto* p = json::get(a, "speed_policy")) info.speedPolicy = SpeedPolicySnapshot::fromApi(*p);
  if (const auto* u = json::get(a, "support_upload")) info.supportUpload = SupportUploadCap::fromApi(*u);
  return info;
}

// The keys are the cache's own, not the service's: "serversRev" here is "servers_rev" in the
// answer. A key changed here must change in fromJson too.
json::object AccountInfo::toJson() const {
  json::object o;
  o["status"] = accountStatusName(status);
  o["expirationRaw"] = expirationRaw;
  o["sessions"] = sessions;
  o["updateAvailable"] = updateAvailable;
  json::putOrNull(o, "updateUrl", updateUrl);
  json::putIf(o, "updateStore", updateStore);
  o["checkedAt"] = formatLocalIso(checkedAt);
  json::putIf(o, "serversRev", serversRev);
  if (!features.empty()) {
    json::array list;
    for (const auto& f : features) list.emplace_back(f);  // a std::set is sorted
    o["features"] = std::move(list);
  }
  json::putIf(o, "planName", planName);
  json::putIf(o, "planMbpsDown", planMbpsDown);
  json::putIf(o, "planDevices", planDevices);
  if (speedPolicy) o["speedPolicy"] = speedPolicy->toMap();
  if (supportUpload) o["supportUpload"] = supportUpload->toJson();
  return o;
}

AccountInfo AccountInfo::fromJson(const json::object& c) {
  AccountInfo info;
  info.status =
      json::readEnum<AccountStatus>(json::get(c, "status"), kStatusNames).value_or(AccountStatus::unknown);
  // A missing member leaves the text empty, but a null one throws, since it is present and no
  // text.
  if (const auto* e = json::get(c, "expirationRaw")) {
    if (!e->is_string()) throw AccountCacheError("expirationRaw is not a text");
    info.expirationRaw = std::string(e->get_string());
  }
  info.expiration = parseExpiration(info.expirationRaw);
  info.sessions = toInt(json::get(c, "sessions"));
  info.updateAvailable = json::isTrue(json::get(c, "updateAvailable"));
  // A null counts as no URL here, unlike for expirationRaw.
  if (const auto* u = json::get(c, "updateUrl"); u && !u->is_null()) {
    if (!u->is_string()) throw AccountCacheError("updateUrl is not a text");
    info.updateUrl = std::string(u->get_string());
  }
  info.updateStore = str(json::get(c, "updateStore"));
  auto checked = json::readString(json::get(c, "checkedAt"));
  if (!checked) throw AccountCacheError("checkedAt is missing");
  auto at = parseLocalIso(*checked);
  if (!at) throw AccountCacheError("checkedAt is not an ISO-8601 time");
  info.checkedAt = *at;
  info.serversRev = str(json::get(c, "serversRev"));
  if (info.serversRev && !isRevisionToken(*info.serversRev)) info.serversRev.reset();
  info.features = parseFeatures(json::get(c, "features"));
  info.planName = str(json::get(c, "planName"));
  info.planMbpsDown = positive(json::get(c, "planMbpsDown"));
  info.planDevices = positive(json::get(c, "planDevices"));
  // The cached policy and upload cap go through the readers of the service's answer, so what
  // toJson stores for them must stay in a form those accept.
  if (const auto* p = json::get(c, "speedPolicy")) info.speedPolicy = SpeedPolicySnapshot::fromApi(*p);
  if (const auto* u = json::get(c, "supportUpload")) info.supportUpload = SupportUploadCap::fromApi(*u);
  return info;
}

std::string UpdateTarget::toString() const {
  std::string list = "[";
  for (std::size_t i = 0; i < uris.size(); ++i) list += (i ? ", " : "") + uris[i];
  return "UpdateTarget(" + list + "], store: " + (store ? "true" : "false") + ")";
}

// The platform has no influence on the result. parse_uri needs a scheme, so a bare "example/path"
// gives no target.
std::optional<UpdateTarget> updateTargetFor(const AccountInfo* account, std::string_view /*platform*/,
                                            bool storeBuild) {
  if (!account || !account->updateAvailable || !account->updateUrl) return std::nullopt;
  const auto text = trimAscii(*account->updateUrl);
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // Store builds (their listings are build settings of other platforms) are
  // not made for Linux.
  if (storeBuild) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) return std::nullopt;
  // "https:/x" parses as a URI but has no host, so it is refused here.
  if (parsed->encoded_host().empty()) return std::nullopt;
  return UpdateTarget{{std::string(text)}, false};
}

}  // namespace qb
