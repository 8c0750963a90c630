/*
 * Reads, writes and hashes the account's upload capability, whose fields are filled only after
 * version, size limit and terms have passed, so a refused map leaves no half-read value.
 */
#include "qb_core/account/support_upload_cap.hpp"

#include <functional>

#include "qb_core/account/json_int.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {

std::optional<SupportUploadCap> SupportUploadCap::fromApi(const boost::json::value& v) {
  const auto* map = json::readObject(&v);
  if (!map) return std::nullopt;
  // An empty optional differs from 1 too, so a missing version refuses the map like another number
  // does.
  if (jsonInt(json::get(map, "v")) != 1) return std::nullopt;
  auto maxBytes = jsonInt(json::get(map, "max_bytes"));
  if (!maxBytes || *maxBytes <= 0) return std::nullopt;
  auto terms = json::readString(json::get(map, "terms"));
  if (!terms) return std::nullopt;
  auto trimmed = std::string(trimAscii(*terms));
  if (trimmed.empty()) return std::nullopt;
  SupportUploadCap cap;
  cap.maxBytes = *maxBytes;
  auto noteMax = jsonInt(json::get(map, "note_max"));
  // 0 is kept as a limit of its own; -5 or an unreadable value gives 1000 and does not refuse the
  // map.
  cap.noteMax = noteMax && *noteMax >= 0 ? *noteMax : kDefaultNoteMax;
  cap.terms = std::move(trimmed);
  return cap;
}

boost::json::object SupportUploadCap::toJson() const {
  boost::json::object o;
  o["v"] = version;
  o["max_bytes"] = maxBytes;
  o["note_max"] = noteMax;
  o["terms"] = terms;
  return o;
}

std::size_t SupportUploadCap::hash() const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(version);
  for (std::size_t part : {std::hash<std::int64_t>{}(maxBytes), std::hash<std::int64_t>{}(noteMax),
                           std::hash<std::string>{}(terms)})
    h = h * 31 + part;
  return h;
}

}  // namespace qb
