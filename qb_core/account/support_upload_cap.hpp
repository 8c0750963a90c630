#pragma once

// The account's diagnostics upload capability: how large a package may be,
// how long the note may be, and which terms the user consents to. Sent with
// the account facts under "support_upload"; kept in the account cache.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

struct SupportUploadCap {
  static constexpr std::int64_t kDefaultNoteMax = 1000;

  std::int64_t version = 1;
  std::int64_t maxBytes = 0;
  std::int64_t noteMax = kDefaultNoteMax;
  std::string terms;  // trimmed, not blank

  // None unless a map with "v" 1, "max_bytes" above 0 and non-blank
  // "terms"; "note_max" below 0 or missing gives 1000.
  static std::optional<SupportUploadCap> fromApi(const boost::json::value& v);
  // {"v", "max_bytes", "note_max", "terms"}, read back by fromApi.
  boost::json::object toJson() const;

  bool operator==(const SupportUploadCap&) const = default;
  std::size_t hash() const noexcept;
};

}  // namespace qb
