/*
 * Collects the logs a support package asks for, each as found bytes or as an absence with its
 * reason. The reader takes the app log first, then opens one helper link, streams the helper's and
 * the VPN client's logs over it one after the other, and closes the link before it returns. A
 * failed connect or stream becomes an absence reason, so the logs already read are kept.
 */
#include "helper/client/support_log_reader.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "helper/client/helper_client.hpp"
#include "helper/client/ipc_error.hpp"
#include "qb_core/support/support_trim.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

bool hasSource(const std::vector<SupportSource>& sources, std::string_view id) {
  return std::any_of(sources.begin(), sources.end(), [&](const SupportSource& s) { return s.id == id; });
}

// Runs after the logs are read, so a failing close must not cost the caller its result.
asio::awaitable<void> closeQuietly(std::shared_ptr<HelperClient> client) {
  try {
    co_await client->close();
  } catch (...) {
  }
}

}  // namespace

// Rethrows to sort by type, so `failure` must not be null.
SupportMissingReason supportReasonOfFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const IpcError& e) {
    if (e.code() == "unknown_method") return SupportMissingReason::helperTooOld;
    if (e.code() == "forbidden") return SupportMissingReason::notPermitted;
    if (e.code() == "closed") return SupportMissingReason::notRunning;
    return SupportMissingReason::error;
  } catch (...) {
    return SupportMissingReason::error;
  }
}

asio::awaitable<SupportLogRead> readHelperDiagLogs(SupportDiagOpener opener, std::int64_t cap) {
  // Shared with the callback, so the flag stays valid however long the stream keeps the callback.
  auto truncated = std::make_shared<bool>(false);
  std::optional<rt::ByteStream> stream;
  std::vector<std::uint8_t> buffer;
  std::exception_ptr failure;
  try {
    stream.emplace(opener([truncated](const DiagLogsInfo& info) { *truncated = info.truncated; }));
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk) break;
      // Checked before the append, so the buffer never passes the guard; a total equal to it is
      // still accepted.
      if (static_cast<std::int64_t>(buffer.size() + chunk->size()) > kSupportStreamGuard) {
        stream->cancel();
        co_return SupportLogAbsent{SupportMissingReason::error};
      }
      buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Empty when the opener itself threw, before there was a stream to cancel.
    if (stream) stream->cancel();
    co_return SupportLogAbsent{supportReasonOfFailure(failure)};
  }
  if (buffer.empty()) co_return SupportLogAbsent{SupportMissingReason::empty};
  SupportTrim trim = supportTrimNewest(buffer, cap);
  co_return SupportLogFound{std::move(trim.bytes), *truncated || trim.cut, std::nullopt};
}

SupportLogReader supportLinuxLogReader(SupportLogReaderOptions options) {
  // The lambda below is a coroutine that reads `opts` through its closure, so the returned reader
  // must outlive each run it starts.
  auto opts = std::make_shared<const SupportLogReaderOptions>(std::move(options));
  return
      [opts](SupportVariant variant, std::vector<SupportSource> sources) -> asio::awaitable<SupportLogReads> {
        SupportLogReads reads;
        if (hasSource(sources, "app"))
          reads["app"] = readAppLog(opts->appLogPath ? opts->appLogPath() : std::nullopt);
        if (variant != SupportVariant::linux && variant != SupportVariant::windowsSite) co_return reads;

        const bool wantHelper = hasSource(sources, "helper");
        const bool wantClient = hasSource(sources, "vpnclient");
        if (!wantHelper && !wantClient) co_return reads;
        std::shared_ptr<HelperClient> client;
        try {
          client = co_await HelperClient::connect(opts->socketPath, opts->helperUid);
        } catch (...) {
          // A null client stands for a failed connect: the helper sources asked for then read as
          // notRunning, whatever the error was.
          client.reset();
        }
        for (std::string_view id : {std::string_view("helper"), std::string_view("vpnclient")}) {
          if (!hasSource(sources, id)) continue;
          if (!client) {
            reads[std::string(id)] = SupportLogAbsent{SupportMissingReason::notRunning};
            continue;
          }
          SupportDiagOpener opener =
              [client, source = std::string(id)](std::function<void(const DiagLogsInfo&)> info) {
                return diagLogs(client, source, std::move(info));
              };
          reads[std::string(id)] = co_await readHelperDiagLogs(std::move(opener), supportSourceCap(id));
        }
        if (client) co_await closeQuietly(client);
        co_return reads;
      };
}

}  // namespace qb::helper
