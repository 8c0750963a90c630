#pragma once

// Scrubs every text and JSON value that goes into a diagnostics package:
// known secrets in every form they may be written in, the account name and
// proxy user, home folders, e-mail addresses, the service's server names, IP
// and MAC addresses, purchase-store ids and secret-looking fields of the VPN
// client's dumps. It counts what it masked by kind, and after scrubbing it
// says whether a known secret or name still shows (its gate hits), so that a
// package that still holds one is refused rather than sent.
//
// One redactor serves one package attempt: its counters only grow. It belongs
// to one thread at a time; the fixed patterns it shares are immutable. Rules
// version 2.

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qb_core/util/redactor.hpp"

namespace qb {

struct SupportRedactorInputs {
  std::vector<std::optional<std::string>> secrets{};
  std::optional<std::string> accountName{};
  std::optional<std::string> proxyUser{};
  std::vector<std::optional<std::string>> homeDirs{};
  std::vector<std::optional<std::string>> serverHosts{};
};

// The counters in their fixed order: "secret", "account", "email",
// "address", "mac", "path", "peer".
using SupportCounts = std::vector<std::pair<std::string_view, std::int64_t>>;

class SupportPackager;
namespace testing {
struct SupportRedactorTestView;
}

class SupportRedactor {
 public:
  static constexpr int kRulesVersion = 2;

  explicit SupportRedactor(const SupportRedactorInputs& inputs = {});

  // The scrubbed text; adds what it masked to the counters. Never fails,
  // whatever bytes the text holds.
  std::string scrub(std::string_view text);
  SupportCounts counts() const;

  // On scrubbed text: "secret" when a form of a known secret still shows,
  // "account" (unless `names` is false) when the account name or proxy user
  // does. A "********" mask is never a hit.
  std::set<std::string> gateHits(std::string_view text, bool names = true) const;
  // The union of gateHits over every text, key and value of a JSON value.
  std::set<std::string> gateHitsJson(const boost::json::value& value) const;

 private:
  // The package builder scrubs its states and masks its device texts itself;
  // tests drive the map step on its own.
  friend class SupportPackager;
  friend struct testing::SupportRedactorTestView;

  // A text under a version or build key that looks like a version keeps its
  // dots and only loses the names; every other text is scrubbed. Maps and
  // lists are scrubbed throughout; other values pass.
  boost::json::value _scrubJson(const boost::json::value& value, std::string_view key);
  // Masks only the account name and proxy user (as the log redactor does
  // for known names), counting them under "account".
  std::string _maskNames(std::string_view text);
  // Keys are scrubbed too; a key that scrubs to one already present gets
  // "#2", "#3", ... appended.
  boost::json::object _scrubMap(const boost::json::object& map);
  // Adds n to the counter at `kind` (its place in the fixed order).
  void _add(std::size_t kind, std::size_t n) noexcept;
  void _maskSecrets(std::string& text, std::string& spare);
  void _maskPackFields(std::string& text, std::string& spare);
  void _maskStoreIds(std::string& text, std::string& spare);
  void _maskHomes(std::string& text, std::string& spare);
  void _maskAddresses(std::string& text, std::string& spare);

  std::vector<std::string> _secretForms;  // longest first
  std::optional<std::string> _accountName;
  std::optional<std::string> _proxyUser;
  std::vector<Redactor::NamePattern> _gateNames;  // account name, then proxy user
  std::vector<std::string> _homeDirs;             // longest first
  std::shared_ptr<const detail::RedactPattern> _hostPattern;
  std::unordered_map<std::string, std::string> _hostTags;  // lower-case host to its tag
  Redactor _nameMasker;
  std::array<std::int64_t, 7> _counts{};
};

}  // namespace qb
