#pragma once

// The one-line texts qbctl prints for a status and for a helper answer.

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

#include "qb_core/engine/vpn_status.hpp"

namespace qb::helper::qbctl {

// "connected server=buc-1 since=2026-03-01T12:00:00.000 in=10 out=20
// at=1772359200123 conns=2 udp=true err=null", then " held=1",
// " needsReconnect=1" and " msg=<message>" when they apply. Absent values
// are "null"; the time is local, without a zone.
std::string fmt(const VpnStatus& status);

// "connected after 4.2 s: server=buc-1 transport=tcp connectionsLimit=8
// conns=2 err=null".
std::string firstConnectedLine(const VpnStatus& status, std::chrono::milliseconds elapsed);

// A value as plain text: texts without quotes, "null" for null, an object as
// "{key: value, key: value}", a list as "[a, b]".
std::string plainText(const boost::json::value& value);

}  // namespace qb::helper::qbctl
