#pragma once

// The paged download of the helper's and the VPN client's logs over a helper
// link, for the support package.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "helper/client/helper_client.hpp"
#include "qb_core/runtime/byte_stream.hpp"

namespace qb::helper {

struct DiagLogsInfo {
  bool truncated = false;  // the helper cut the log it serves
};

inline constexpr std::int64_t kDiagLogsPageBytes = 40000;
inline constexpr std::chrono::seconds kDiagLogsPageLimit{30};

// The bytes of the helper's log `source` ("helper", "vpnclient"), fetched
// page by page as the stream is read. `onInfo` is called once, before the
// first chunk. The stream fails with the call's error, or with IpcError
// "internal" "diagLogs: not a map", "diagLogs: bad answer" or "diagLogs: no
// progress"; cancelling it stops the download.
rt::ByteStream diagLogs(std::shared_ptr<HelperClient> client, std::string source,
                        std::function<void(const DiagLogsInfo&)> onInfo = {});

}  // namespace qb::helper
