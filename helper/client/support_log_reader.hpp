#pragma once

// The Linux app's log reader for a diagnostics package: its own log from
// disk, and the helper's and the VPN client's logs streamed by the helper
// over one link that is always closed afterwards.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helper/client/ipc_diag_logs.hpp"
#include "qb_core/runtime/byte_stream.hpp"
#include "qb_core/support/support_readers.hpp"

namespace qb::helper {

// Opens one log stream; the callback gets the first page's facts.
using SupportDiagOpener = std::function<rt::ByteStream(std::function<void(const DiagLogsInfo&)>)>;

// The stream's bytes cut to the newest `cap` at a line start; error past the
// 16 MiB guard (the stream is cancelled), empty without bytes, and a
// failure's reason from its IPC code.
boost::asio::awaitable<SupportLogRead> readHelperDiagLogs(SupportDiagOpener opener, std::int64_t cap);

// The reason for a failure of the link or of a "diagLogs" call.
SupportMissingReason supportReasonOfFailure(std::exception_ptr failure);

struct SupportLogReaderOptions {
  // The open app log's path; none when the app log is off.
  std::function<std::optional<std::string>()> appLogPath;
  // None: the default socket, /run/quillbarrow/helper.sock (the desktop app's;
  // the CLI passes the one QUILLBARROW_SOCKET names).
  std::optional<std::string> socketPath;
  // The uid the helper's socket must belong to (root but in tests).
  uid_t helperUid = 0;
};

// The reader of the Linux build ("app", "helper", "vpnclient").
SupportLogReader supportLinuxLogReader(SupportLogReaderOptions options);

}  // namespace qb::helper
