/*
 * Streams a log source from the helper to a local reader, one page per "diagLogs" call. The entry
 * point returns a byte stream at once and spawns a coroutine that fills it in the background. Each
 * answer carries Base64 data, the next offset to ask for and an end mark. The loop runs until the
 * end mark, a reader that cancelled, or a failure, which closes the stream with the exception so
 * that the reader receives it.
 */
#include "helper/ipc/ipc_diag_logs.hpp"

#include <optional>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

IpcError badAnswer() { return IpcError("internal", "diagLogs: bad answer"); }

int base64Digit(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64, padding optional; none for anything else.
std::optional<rt::Bytes> decodeBase64(std::string_view text) {
  std::size_t end = text.size();
  // At most two signs are stripped; a third stays in the text and fails below as a character that
  // is no digit.
  for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
  // Once padded, the whole length must be a multiple of four: "Zg==" and "Zg" pass, "Zg=" does
  // not.
  if (end < text.size() && text.size() % 4 != 0) return std::nullopt;
  // One leftover digit holds only 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  rt::Bytes out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int d = base64Digit(text[i]);
    if (d < 0) return std::nullopt;
    // The accumulator is never cleared, since old bits just shift out of the unsigned value. For
    // "Zg" the digits 25 and 32 give 1632 with 12 bits; shifting right by 4 yields 102, the letter
    // f.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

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
      // An offset that goes backwards counts as a bad answer, as the reader would get bytes twice.
      if (!data || !data->is_string() || !next || !eof || *next < offset) throw badAnswer();
      if (first) {
        first = false;
        // Called once at most, from the first page and before its bytes are pushed.
        if (onInfo) onInfo(DiagLogsInfo{json::isTrue(json::get(*page, "truncated"))});
      }
      auto bytes = decodeBase64(data->get_string());
      if (!bytes) throw badAnswer();
      // False once the reader cancelled.
      if (!bytes->empty() && !co_await out.push(std::move(*bytes))) co_return;
      if (*eof) break;
      // A page may stand still only if it is the last; otherwise the loop would ask for the same
      // offset forever.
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
  // Taken before the client is moved into the coroutine's arguments, because function arguments
  // have no fixed order of evaluation.
  auto ex = client->executor();
  rt::spawn(ex, fetchPages(std::move(client), std::move(source), std::move(onInfo), out));
  return out;
}

}  // namespace qb::helper
