/*
 * Turns a parsed JSON map into a log file, checking the name and data fields before it copies the
 * bytes one by one.
 */
#include "qb_core/support/support_log_file.hpp"

#include "qb_core/util/json_read.hpp"

namespace qb {

std::optional<SupportLogFile> SupportLogFile::fromMap(const boost::json::value& value) {
  const auto* map = json::readObject(&value);
  if (!map) return std::nullopt;
  auto name = json::readString(json::get(*map, "name"));
  const auto* data = json::readArray(json::get(*map, "data"));
  if (!name || !data) return std::nullopt;
  SupportLogFile file{std::move(*name), {}, json::isTrue(json::get(*map, "truncated"))};
  file.bytes.reserve(data->size());
  for (const auto& item : *data) {
    auto byte = json::readInt(&item, 0, 255);
    // One item outside 0..255 rejects the whole file, so no partly filled result gets out.
    if (!byte) return std::nullopt;
    file.bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  return file;
}

}  // namespace qb
