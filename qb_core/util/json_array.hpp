#pragma once

// One array writer for maps going to peers and storage, beside the readers
// (json_read.hpp) and the map writers (json_write.hpp); kept apart so that a
// file writing lists pulls in nothing more.

#include <boost/json/array.hpp>

namespace qb::json {

// An array of a range's items in its order (texts, numbers or flags).
template <class Range>
boost::json::array arrayOf(const Range& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace qb::json
