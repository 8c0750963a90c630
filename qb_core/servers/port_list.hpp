#pragma once

// The port lists shared by the server directory and the CDN endpoints.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <vector>

namespace qb {

// The ports 1..65535 of a JSON list, in order: other elements skipped,
// repeats dropped, at most `max`. Empty for anything but a list.
std::vector<int> readLenientPorts(const boost::json::value* v, std::size_t max);

boost::json::array portArray(const std::vector<int>& ports);

}  // namespace qb
