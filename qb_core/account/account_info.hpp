#pragma once

// What the client knows about the signed-in account, read from the sign-in
// answer (`fromApi`) and kept across runs as the account cache (`toJson`,
// `fromJson`). Both readers are lenient: a member of the wrong kind gives the
// field's default.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/account/support_upload_cap.hpp"
#include "qb_core/auto/speed_policy.hpp"

namespace qb {

enum class AccountStatus { active, nearExpiration, expired, inactive, unknown };

std::string_view accountStatusName(AccountStatus s) noexcept;
std::string toString(AccountStatus s);  // "AccountStatus.active"

// A cache that cannot be read (the caller then has no cached account).
class AccountCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AccountInfo {
  using Time = std::chrono::sys_time<std::chrono::microseconds>;

  static constexpr std::size_t kMaxFeatures = 32;
  static constexpr std::size_t kMaxFeatureLength = 32;

  AccountStatus status = AccountStatus::unknown;
  std::string expirationRaw;
  std::optional<std::chrono::year_month_day> expiration;
  std::int64_t sessions = 0;
  bool updateAvailable = false;
  std::optional<std::string> updateUrl;
  std::optional<std::string> updateStore;
  Time checkedAt{};
  std::optional<std::string> serversRev;
  std::set<std::string> features;
  std::optional<std::string> planName;
  std::optional<std::int64_t> planMbpsDown;
  std::optional<std::int64_t> planDevices;
  std::optional<SpeedPolicySnapshot> speedPolicy;
  std::optional<SupportUploadCap> supportUpload;

  // The sign-in answer's object, read at `checkedAt`; never fails.
  static AccountInfo fromApi(const boost::json::object& answer, Time checkedAt);
  // The cache object; members in a fixed order.
  boost::json::object toJson() const;
  // Throws AccountCacheError when "expirationRaw" or "updateUrl" is of
  // another kind, or "checkedAt" is missing or no ISO-8601 time.
  static AccountInfo fromJson(const boost::json::object& cache);

  bool hasFeature(std::string_view name) const { return features.count(std::string(name)) > 0; }

  // Texts of a list, trimmed and lower-cased, 1..32 characters, at most 32.
  static std::set<std::string> parseFeatures(const boost::json::value* v);
  // "Mar 7 2026" (English month abbreviation, day, year); a day past the
  // month's end rolls into the next month.
  static std::optional<std::chrono::year_month_day> parseExpiration(std::string_view text);
};

// The local time without a zone suffix, with milliseconds (and microseconds
// when they are not zero): "2026-03-07T10:00:00.123".
std::string formatLocalIso(AccountInfo::Time t);
// That form, or an ISO-8601 time with a zone; none when it does not read.
std::optional<AccountInfo::Time> parseLocalIso(std::string_view text);

struct UpdateTarget {
  std::vector<std::string> uris;
  bool store = false;
  std::string toString() const;
};

// Where the user can get an announced update: on the desktop (no store
// build) an http or https URI with a host. Store builds are not made here,
// so they never get a target.
std::optional<UpdateTarget> updateTargetFor(const AccountInfo* account, std::string_view platform,
                                            bool storeBuild);

}  // namespace qb
