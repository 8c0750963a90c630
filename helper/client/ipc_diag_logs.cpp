/*
 * Downloads a helper log page by page into a byte stream. The stream is returned at once, while a
 * spawned fetchPages requests a page, checks it, pushes the decoded bytes and goes on at the
 * offset the page names, until eof. A failure closes the stream with its exception.
 */
#include "helper/client/ipc_diag_logs.hpp"

#include <optional>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/util/base64.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

IpcError badAnswer() { return IpcError("internal", "diagLogs: bad answer"); }

asio::awaitable<void> fetchPages(std::shared_ptr<HelperClient> client, std::string source,
                                 std::function<void(const DiagLogsInfo&)> onInfo, rt::ByteStream out) {
  try {
    std::int64_t offset = 0;
    bool first = true;
    for (;;) {
      if (out.cancelled()) co_return;
      boost::json::object params;
      params["source"] = source;
      params["offset"] = offset;
      params["max"] = kDiagLogsPageBytes;
      auto answer = co_await client->call("diagLogs", std::move(params), kDiagLogsPageLimit);
      const auto* page = answer.if_object();
      if (!page) throw IpcError("internal", "diagLogs: not a map");
      const auto* data = json::get(*page, "data");
      auto next = json::readInt(json::get(*page, "next"));
      auto eof = json::readBool(json::get(*page, "eof"));
      // A page must name its successor and may not point backwards.
      if (!data || !data->is_string() || !next || !eof || *next < offset) throw badAnswer();
      if (first) {
        first = false;
        if (onInfo) onInfo(DiagLogsInfo{json::isTrue(json::get(*page, "truncated"))});
      }
      auto bytes = base64Decode(data->get_string());
      if (!bytes) throw badAnswer();
      // False once the reader cancelled.
      if (!bytes->empty() && !co_await out.push(std::move(*bytes))) co_return;
      if (*eof) break;
      // Checked after eof, because the last page may leave the offset unchanged. At offset 80000,
      // a page with next 80000 and no eof would otherwise be requested forever.
      if (*next == offset) throw IpcError("internal", "diagLogs: no progress");
      offset = *next;
    }
    out.close();
  } catch (...) {
    out.close(std::current_exception());
  }
}

}  // namespace

rt::ByteStream diagLogs(std::shared_ptr<HelperClient> client, std::string source,
                        std::function<void(const DiagLogsInfo&)> onInfo) {
  rt::ByteStream out;
  // Taken before the next statement moves the client away.
  auto ex = client->executor();
  rt::spawn(ex, fetchPages(std::move(client), std::move(source), std::move(onInfo), out));
  return out;
}

}  // namespace qb::helper
