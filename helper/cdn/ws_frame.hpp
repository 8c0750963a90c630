#pragma once

// The WebSocket codec under a CDN lane (RFC 6455, client side only): the
// frames we send, the parser of the frames the node sends, the upgrade
// request and the accept value. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/util/base64.hpp"

namespace qb::helper {

using WsBytes = std::vector<std::uint8_t>;

namespace wsop {
inline constexpr int kContinuation = 0;
inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;
}  // namespace wsop

inline constexpr std::size_t kWsMaxSendPayload = 16384;
inline constexpr std::size_t kWsMaxFramePayload = 1048576;
inline constexpr std::uint64_t kWsMaxLengthWhileReading = 4194304;
inline constexpr std::size_t kWsMaxControlPayload = 125;
inline constexpr std::size_t kWsMaxAnswerHead = 16384;

struct WsFrame {
  int opcode = 0;
  WsBytes payload;
};

// A complete frame inside the parser's buffer.
struct WsFrameView {
  int opcode = 0;
  std::span<const std::uint8_t> payload;
};

// The parser's refusal: the lane answers it with close code 1002.
class WsProtocolError : public std::runtime_error {
 public:
  explicit WsProtocolError(const std::string& message)
      : std::runtime_error("WsProtocolError(" + message + ")"), _message(message) {}
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _message;
};

// An upgrade request input that may not go on the wire.
class WsFormatError : public std::invalid_argument {
 public:
  WsFormatError(const std::string& message, std::string value)
      : std::invalid_argument(message), _value(std::move(value)) {}
  // The refused input (the host, path or token).
  const std::string& value() const noexcept { return _value; }

 private:
  std::string _value;
};

// One complete, final frame masked with a fresh random key.
WsBytes wsEncode(int opcode, std::span<const std::uint8_t> payload);
// The encoded size of a frame with `payload` bytes.
constexpr std::size_t wsFrameSize(std::size_t payload) noexcept {
  return payload + 4 + (payload <= 125 ? 2 : payload <= 65535 ? 4 : 10);
}
// Writes the encoded frame, wsFrameSize(payload.size()) bytes, at `to`:
// the payload is masked while it is copied (saves a copy on the data path).
void wsEncodeTo(std::uint8_t* to, int opcode, std::span<const std::uint8_t> payload);
// The data cut into binary frames of at most 16,384 payload bytes.
std::vector<WsBytes> wsDataFrames(std::span<const std::uint8_t> data);

// XORs `data` with the 4-byte key, starting at key position `phase`.
void wsMask(std::span<std::uint8_t> data, const std::uint8_t key[4], std::size_t phase = 0) noexcept;
// `wsMask` of `from` written to `to` (the same size), in one pass.
void wsMaskCopy(std::uint8_t* to, std::span<const std::uint8_t> from, const std::uint8_t key[4]) noexcept;

// Incremental parser of the node's frames. After a refusal the parser is not
// used again.
class WsFrameParser {
 public:
  // Appends the bytes and returns every frame now complete, in order.
  std::vector<WsFrame> add(std::span<const std::uint8_t> bytes);
  // Room for `n` more bytes at the end of the buffer, for a socket to read
  // into without a copy; valid until the next call.
  std::span<std::uint8_t> space(std::size_t n);
  // Takes the first `n` bytes of `space` and returns every frame now
  // complete, in order, as views valid until the next call. A refusal
  // throws before any frame of the call is given.
  const std::vector<WsFrameView>& commit(std::size_t n);
  std::size_t buffered() const noexcept { return _filled - _start; }

 private:
  // One frame off the front, or none when more bytes are needed.
  std::optional<WsFrameView> _next();

  WsBytes _buffer;  // [_start, _filled) holds bytes not yet parsed
  std::size_t _start = 0;
  std::size_t _filled = 0;
  std::vector<WsFrameView> _views;
};

// 16 random bytes in standard Base64 (24 characters).
std::string wsNewKey();
// The upgrade request head; throws WsFormatError ("invalid host", "invalid
// path", "invalid token") before building anything.
std::string wsUpgradeRequest(std::string_view host, std::string_view key, std::string_view path, int port,
                             std::optional<std::string_view> token);
// The Sec-WebSocket-Accept value the node must answer for `key`.
std::string wsAcceptOf(std::string_view key);
// SHA-1 digest (20 bytes).
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes);

// Offset of the first CR LF CR LF, if any.
std::optional<std::size_t> findHeadEnd(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace qb::helper
