#pragma once

// The keyed digests the helper computes for its clients, so the install
// secret never leaves the helper.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::helper {

// {"routeDigest": ...} for "evidenceDigests", {"networkDigest": ...} for
// "networkDigest". Throws IpcError "bad_request" for a bad parameter and
// "unknown_method" for any other method.
boost::json::object answerEvidenceDigest(std::string_view method, const boost::json::object& params,
                                         std::span<const std::uint8_t> secret);

// A network id "transport|prefix|proxy", or IpcError "bad_request".
NetworkFingerprint parseNetworkFingerprintId(const boost::json::value* value);

}  // namespace qb::helper
