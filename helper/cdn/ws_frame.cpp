/*
 * Speaks the client side of the WebSocket protocol: the upgrade request with its key, masked
 * frames going out and unmasked frames coming in. Sending runs from wsDataFrames through wsEncode
 * to wsEncodeTo, which writes the header, draws a mask key and masks the payload while copying it.
 * The parser keeps one buffer: space makes room at its end, the caller fills that room, and commit
 * parses the complete frames; add wraps these steps for bytes held elsewhere. Views from commit
 * point into that buffer, so they hold only until the next space or add.
 */
#include "helper/cdn/ws_frame.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "qb_core/util/base64.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb::helper {

namespace {

bool isAlnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Keeps spaces, CR and LF out of the host, which would otherwise break up the request head it is
// pasted into. A colon is refused too, so neither a port nor an IPv6 address passes.
bool validHost(std::string_view h) noexcept {
  if (h.empty() || h.size() > 253) return false;
  if (!isAlnum(h.front()) || !isAlnum(h.back())) return false;
  for (char c : h)
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool validPath(std::string_view p) noexcept {
  if (p.empty() || p.size() > 512 || p.front() != '/') return false;
  for (char c : p.substr(1))
    if (!isAlnum(c) && !std::strchr("-._~/%?&=+", c)) return false;
  return true;
}

bool validToken(std::string_view t) noexcept {
  if (t.empty() || t.size() > 512) return false;
  for (char c : t)
    if (!isAlnum(c) && !std::strchr("._~+/=-", c)) return false;
  return true;
}

// Sixteen bytes at a time (SSE2 on every x86-64), then eight, then bytes.
void maskWords(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::uint8_t key[4],
               std::size_t phase) noexcept {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t k16[16];
  // The key is laid out starting from phase, so a payload can be masked in pieces: with phase 3
  // the first byte takes key[3] and the next key[0].
  for (int i = 0; i < 16; ++i) k16[i] = key[(phase + i) & 3];
  Block k;
  std::memcpy(&k, k16, 16);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Block w;
    // memcpy allows addresses that are not aligned to 16. The whole block is loaded before it is
    // stored, so masking in place works.
    std::memcpy(&w, from + i, 16);
    w ^= k;
    std::memcpy(to + i, &w, 16);
  }
  // i is a multiple of 16 when this loop starts, so the key pattern carries on unbroken: of 20
  // bytes the last four use k16[0] to k16[3].
  for (; i < n; ++i) to[i] = from[i] ^ k16[i & 15];
}

// Masking keys come from the secure generator a few hundred at a time: one
// generator call per frame cost more than masking the frame. Every key is
// used once.
void freshMaskKey(std::uint8_t* key) {
  thread_local std::array<std::uint8_t, 1024> pool;
  // Starting at the full size makes a thread's first call fill the pool. The size is a multiple of
  // 4, so used meets the end exactly after 256 keys and no key straddles a refill. Each thread has
  // its own pool, so no lock is needed.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    secureRandom().fill(pool);
    used = 0;
  }
  std::memcpy(key, pool.data() + used, 4);
  used += 4;
}

}  // namespace

// Masking is an XOR, so a second call with the same key and phase restores the data.
void wsMask(std::span<std::uint8_t> data, const std::uint8_t key[4], std::size_t phase) noexcept {
  maskWords(data.data(), data.data(), data.size(), key, phase);
}

void wsMaskCopy(std::uint8_t* to, std::span<const std::uint8_t> from, const std::uint8_t key[4]) noexcept {
  maskWords(to, from.data(), from.size(), key, 0);
}

// The caller provides room for the payload and a header of 6, 8 or 14 bytes, mask key included,
// depending on the length form.
void wsEncodeTo(std::uint8_t* to, int opcode, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  std::size_t h = 0;
  // 0x80 marks the final fragment: each message leaves as a single frame.
  to[h++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  // 0x80 in the second byte says that the payload is masked. A length of 125 gives 0xFD, 126 gives
  // 0xFE 0x00 0x7E, and 65536 gives 0xFF followed by eight length bytes.
  if (n <= 125) {
    to[h++] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 65535) {
    to[h++] = 0xFE;
    to[h++] = static_cast<std::uint8_t>(n >> 8);
    to[h++] = static_cast<std::uint8_t>(n);
  } else {
    to[h++] = 0xFF;
    // The upper half of the 64-bit length is written as zeros, so a payload has to be smaller than
    // 4 GiB.
    for (int i = 0; i < 4; ++i) to[h++] = 0;
    for (int shift = 24; shift >= 0; shift -= 8) to[h++] = static_cast<std::uint8_t>(n >> shift);
  }
  std::uint8_t key[4];
  freshMaskKey(key);
  std::memcpy(to + h, key, 4);
  h += 4;
  if (n) wsMaskCopy(to + h, payload, key);
}

WsBytes wsEncode(int opcode, std::span<const std::uint8_t> payload) {
  WsBytes out(wsFrameSize(payload.size()));
  wsEncodeTo(out.data(), opcode, payload);
  return out;
}

std::vector<WsBytes> wsDataFrames(std::span<const std::uint8_t> data) {
  std::vector<WsBytes> frames;
  // Division rounded up, so a last, shorter piece is counted. Empty data gives no frames at all.
  frames.reserve((data.size() + kWsMaxSendPayload - 1) / kWsMaxSendPayload);
  for (std::size_t at = 0; at < data.size(); at += kWsMaxSendPayload) {
    frames.push_back(
        wsEncode(wsop::kBinary, data.subspan(at, std::min(kWsMaxSendPayload, data.size() - at))));
  }
  return frames;
}

std::vector<WsFrame> WsFrameParser::add(std::span<const std::uint8_t> bytes) {
  auto room = space(bytes.size());
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  std::vector<WsFrame> frames;
  for (const auto& v : commit(bytes.size()))
    frames.push_back(WsFrame{v.opcode, WsBytes(v.payload.begin(), v.payload.end())});
  return frames;
}

std::span<std::uint8_t> WsFrameParser::space(std::size_t n) {
  // What was parsed goes once per read, not once per frame.
  if (_start > 0) {
    // memmove, because the unparsed rest may overlap the place it moves to. This and the resize
    // below are what end the life of earlier views.
    std::memmove(_buffer.data(), _buffer.data() + _start, _filled - _start);
    _filled -= _start;
    _start = 0;
  }
  // The buffer only grows; _filled, not its size, marks where the received bytes end.
  if (_buffer.size() < _filled + n) _buffer.resize(_filled + n);
  return std::span<std::uint8_t>(_buffer.data() + _filled, n);
}

const std::vector<WsFrameView>& WsFrameParser::commit(std::size_t n) {
  // Limited to the room that exists, so _filled cannot pass the end of the buffer.
  _filled += std::min(n, _buffer.size() - _filled);
  _views.clear();
  const std::size_t from = _start;
  try {
    while (auto f = _next()) _views.push_back(*f);
  } catch (...) {
    // Frames parsed before the bad one are dropped and the position goes back to where this call
    // began, so another commit meets the same error instead of going on past it.
    _views.clear();
    _start = from;
    throw;
  }
  return _views;
}

// Gives nothing and leaves _start alone until the whole frame is here. The header is checked as
// soon as its bytes arrive, so a bad frame is refused without waiting for its payload.
std::optional<WsFrameView> WsFrameParser::_next() {
  const std::uint8_t* b = _buffer.data() + _start;
  const std::size_t have = _filled - _start;
  if (have < 2) return std::nullopt;
  if (b[0] & 0x70) throw WsProtocolError("RSV bits set");
  if (b[1] & 0x80) throw WsProtocolError("masked frame from node");
  const int opcode = b[0] & 0x0F;
  const bool known = opcode == 0 || opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10;
  if (!known) throw WsProtocolError("reserved opcode " + std::to_string(opcode));
  std::uint64_t length = b[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (have < 4) return std::nullopt;
    length = (std::uint64_t{b[2]} << 8) | b[3];
    // The shortest form is required: a length of 125 sent in the two-byte form is refused.
    if (length < 126) throw WsProtocolError("non-minimal length");
    header = 4;
  } else if (length == 127) {
    if (have < 10) return std::nullopt;
    length = 0;
    for (int i = 2; i < 10; ++i) {
      length = (length << 8) | b[i];
      // Tested inside the loop, so reading stops at the first byte that takes the length past the
      // limit.
      if (length > kWsMaxLengthWhileReading) throw WsProtocolError("frame too large");
    }
    if (length < 65536) throw WsProtocolError("non-minimal length");
    header = 10;
  }
  // Opcodes from 8 up are control frames, which the protocol forbids to fragment and keeps short.
  if (opcode >= 8 && (!(b[0] & 0x80) || length > kWsMaxControlPayload))
    throw WsProtocolError("bad control frame");
  // A close payload is either empty or begins with a two-byte status code.
  if (opcode == 8 && length == 1) throw WsProtocolError("close frame with a 1-byte payload");
  if (length > kWsMaxFramePayload) throw WsProtocolError("frame too large");
  if (have < header + length) return std::nullopt;
  WsFrameView frame{opcode, std::span<const std::uint8_t>(b + header, static_cast<std::size_t>(length))};
  _start += header + static_cast<std::size_t>(length);
  return frame;
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20)
    throw std::runtime_error("SHA-1 failed");
  return digest;
}

// Sixteen random bytes become 24 Base64 characters, the form the handshake asks for.
std::string wsNewKey() {
  std::uint8_t raw[16];
  secureRandom().fill(raw);
  return base64Encode(raw);
}

// Computes the Sec-WebSocket-Accept value the server has to answer with: the SHA-1 of the key text
// joined to the protocol's fixed GUID, as 28 Base64 characters. The key is used as text and not
// decoded first.
std::string wsAcceptOf(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest =
      sha1(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return base64Encode(digest);
}

std::string wsUpgradeRequest(std::string_view host, std::string_view key, std::string_view path, int port,
                             std::optional<std::string_view> token) {
  if (!validHost(host)) throw WsFormatError("invalid host", std::string(host));
  if (!validPath(path)) throw WsFormatError("invalid path", std::string(path));
  // An empty token counts as none: the header is left out instead of validToken refusing it.
  const bool hasToken = token && !token->empty();
  if (hasToken && !validToken(*token)) throw WsFormatError("invalid token", std::string(*token));

  std::string hostValue(host);
  // The usual ports are left out of the Host value: port 443 gives the bare host, port 8443
  // appends ":8443".
  if (port != 443 && port != 80) hostValue += ":" + std::to_string(port);
  std::string r;
  r.reserve(640);
  r.append("GET ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(hostValue).append("\r\n");
  r.append("Connection: Upgrade\r\n");
  r.append("Pragma: no-cache\r\n");
  r.append("Cache-Control: no-cache\r\n");
  r.append(
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/155.0.0.0 Safari/537.36\r\n");
  r.append("Upgrade: websocket\r\n");
  r.append("Origin: https://").append(host).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\n");
  r.append("Accept-Encoding: gzip, deflate, br\r\n");
  r.append("Accept-Language: en-US,en;q=0.9\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  if (hasToken) r.append("X-Auth-Token: ").append(*token).append("\r\n");
  r.append("\r\n");
  return r;
}

std::optional<std::size_t> findHeadEnd(std::span<const std::uint8_t> bytes) noexcept {
  static constexpr std::uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
  if (bytes.size() < 4) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i + 4 <= n;) {
    const void* cr = std::memchr(p + i, '\r', n - i);
    if (!cr) return std::nullopt;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - p);
    // A CR this close to the end cannot begin a whole marker yet. Each call searches from the
    // start, so a later one with more bytes finds it.
    if (i + 4 > n) return std::nullopt;
    if (std::memcmp(p + i, kEnd, 4) == 0) return i;
    // Moves on by one byte only: in CR CR LF CR LF the marker begins at the second CR.
    ++i;
  }
  return std::nullopt;
}

}  // namespace qb::helper
