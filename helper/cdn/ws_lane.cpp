/*
 * Runs one WebSocket connection as a byte stream: open connects, upgrades and starts a read loop,
 * which feeds the frame parser and pushes data payloads into `_data`. Outgoing bytes are encoded
 * into batches in `_queue`, which one drain coroutine writes in order. `_queued` counts the
 * unflushed bytes and makes writers wait, and at twice that mark the read loop too. A running lane
 * ends through _finish, which sets `_closed` once and spawns _settle to destroy the socket and
 * complete `_done`. A Close frame has to be queued before _finish, since _write drops frames once
 * `_closed` is set.
 */
#include "helper/cdn/ws_lane.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "helper/cdn/deadline.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kUpgradeLimit = 10s;
// Without this limit a node that stops reading could hold up close() and done() for good.
constexpr auto kDrainLimit = 5s;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The cast matters: std::tolower is undefined for a negative char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts are views into `s`, which must outlive them. Even an empty `s` gives one (empty) part,
// so front() on the result is valid. `sep` must not be empty, or the loop would not advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    auto next = s.find(sep, at);
    if (next == std::string_view::npos) {
      parts.push_back(s.substr(at));
      return parts;
    }
    parts.push_back(s.substr(at, next - at));
    at = next + sep.size();
  }
}

// At most 9 characters, so the value stays below 999999999 and fits an int. "+101" gives 101;
// "10x" and a lone "-" give none.
std::optional<int> parseStatus(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

void checkUpgradeAnswer(std::string_view head, std::string_view key) {
  auto lines = split(head, "\r\n");
  auto parts = split(lines.front(), " ");
  std::optional<int> status;
  if (parts.size() >= 2) status = parseStatus(parts[1]);
  // An empty optional also differs from 101, so an unreadable status is refused here and shown as
  // "?". Past this point `parts` has at least two entries.
  if (status != 101) {
    throw LaneError(
        "WSS CDN: endpoint unavailable (HTTP " + (status ? std::to_string(*status) : std::string("?")) + ")",
        status);
  }
  // The space after the code is required even without a reason text: "HTTP/1.1 101 " splits into
  // three parts, "HTTP/1.1 101" into two.
  if (parts[0] != "HTTP/1.1" || parts.size() < 3) throw LaneError("WSS CDN: bad status line");
  std::map<std::string, std::string_view> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon < 1) continue;
    // Names are stored in lower case for the lookups below; of a repeated name the last value
    // stays.
    headers[lower(trim(lines[i].substr(0, colon)))] = trim(lines[i].substr(colon + 1));
  }
  auto upgrade = headers.find("upgrade");
  if (upgrade == headers.end() || lower(upgrade->second) != "websocket")
    throw LaneError("WSS CDN: bad Upgrade header");
  auto connection = headers.find("connection");
  bool hasUpgrade = false;
  if (connection != headers.end()) {
    // Connection is a list: "keep-alive, Upgrade" matches on its second item once trimmed and
    // lowered.
    for (auto item : split(connection->second, ","))
      if (lower(trim(item)) == "upgrade") hasUpgrade = true;
  }
  if (!hasUpgrade) throw LaneError("WSS CDN: bad Connection header");
  auto accept = headers.find("sec-websocket-accept");
  // Compared with case, unlike the two headers above, because Base64 is case-sensitive.
  if (accept == headers.end() || accept->second != wsAcceptOf(key))
    throw LaneError("WSS CDN: bad Sec-WebSocket-Accept");
}

WsLane::WsLane(Private, asio::any_io_executor ex, LaneTarget target, std::unique_ptr<LaneSocket> socket)
    : _ex(std::move(ex)), _target(std::move(target)), _socket(std::move(socket)) {}

// destroy has to bear repeated calls: a finished lane has made one in _settle, a failed open in
// its own error path.
WsLane::~WsLane() {
  if (_socket) _socket->destroy();
}

asio::awaitable<std::shared_ptr<WsLane>> WsLane::open(LaneTarget target, LaneOpener opener, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<LaneSocket> socket = co_await opener(target, tls);
  auto lane = std::make_shared<WsLane>(Private{}, ex, std::move(target), std::move(socket));
  WsBytes rest;
  {
    // Destroying the socket is what breaks off an upgrade that hangs. `limit` is declared after
    // `lane` and so goes first, which is why a raw pointer will do.
    Deadline limit(ex, kUpgradeLimit, [l = lane.get()] { l->_socket->destroy(); });
    try {
      rest = co_await lane->_upgrade();
    } catch (...) {
      lane->_socket->destroy();
      // The error caught here is then only the effect of the destroyed socket, so the timeout is
      // reported in its place.
      if (limit.expired()) throw LaneError("WSS CDN: no answer to the upgrade");
      throw;
    }
    // The limit can also pass just as the upgrade succeeds; its socket is gone by then, so the
    // lane must not be returned.
    if (limit.expired()) {
      lane->_socket->destroy();
      throw LaneError("WSS CDN: no answer to the upgrade");
    }
  }
  // Frames that came with the answer head go in before the loop reads more, which keeps the stream
  // in order. They are under 16384 + 262144 bytes, so two chunks at most, within the four `_data`
  // holds while nobody reads yet.
  if (!rest.empty()) co_await lane->_onBytes(rest);
  rt::spawn(ex, [lane]() -> asio::awaitable<void> { co_await lane->_readLoop(); });
  co_return lane;
}

asio::awaitable<WsBytes> WsLane::_upgrade() {
  const std::string key = wsNewKey();
  std::string request;
  try {
    request = wsUpgradeRequest(_target.host, key, _target.path, _target.port, _target.token);
  } catch (const WsFormatError& e) {
    // The text says which input was refused, not its value, so a token stays out of the error.
    throw LaneError(std::string("WSS CDN: invalid endpoint (") + e.what() + ")");
  }
  co_await _socket->writeAll(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  WsBytes collected;
  std::vector<std::uint8_t> buf(kReadSize);
  while (true) {
    std::size_t n = 0;
    try {
      n = co_await _socket->readSome(buf);
    } catch (const boost::system::system_error& e) {
      throw LaneError("WSS CDN: connection lost (" + e.code().message() + ")");
    }
    if (n == 0) throw LaneError("WSS CDN: closed before the upgrade");
    collected.insert(collected.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // The search covers all bytes so far, since the blank line may be split between two reads.
    if (auto end = findHeadEnd(collected)) {
      std::string head(collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(*end));
      checkUpgradeAnswer(head, key);
      // Skips the four bytes of CR LF CR LF: with the head ending at 180, frames start at 184.
      co_return WsBytes(collected.begin() + static_cast<std::ptrdiff_t>(*end + 4), collected.end());
    }
    if (collected.size() > kWsMaxAnswerHead) throw LaneError("WSS CDN: oversized answer to the upgrade");
  }
}

asio::awaitable<void> WsLane::_readLoop() {
  while (!_closed) {
    if (_queued > kReadPauseBacklog && !co_await _backlogEased()) {
      if (!_closed) _finish("node stopped reading (write backlog full)");
      co_return;
    }
    // _backlogEased also returns true when the lane closed during the wait, hence the second
    // check.
    if (_closed) co_return;
    std::size_t n = 0;
    try {
      // Straight into the parser: the payloads are copied once, into the
      // chunk the reader takes.
      n = co_await _socket->readSome(_parser.space(kReadSize));
    } catch (const std::exception& e) {
      // With `_closed` set, a failing read is only the result of _settle destroying the socket.
      if (!_closed) _finish("socket error (" + rt::errorText(e) + ")", std::current_exception());
      co_return;
    }
    if (_closed) co_return;
    if (n == 0) {
      _finish("socket closed by the node without a Close frame");
      co_return;
    }
    co_await _onRead(n);
  }
}

// _wakeWriters notifies a running lane's waiters only at kBacklog or less, so a pause begun above
// 524288 bytes ends at 262144 or below. The lambda takes the pointer as a parameter, which lives
// in the coroutine frame; a capture would die with the temporary lambda.
asio::awaitable<bool> WsLane::_backlogEased() {
  auto self = shared_from_this();
  auto eased = co_await rt::tryWithTimeout(
      [](std::shared_ptr<WsLane> l) -> asio::awaitable<bool> {
        while (l->_queued > kReadPauseBacklog && !l->_closed && !l->_writeFailed) co_await l->_waiters.wait();
        co_return true;
      }(self),
      kStallLimit);
  co_return eased.has_value();
}

asio::awaitable<void> WsLane::_onBytes(std::span<const std::uint8_t> bytes) {
  auto room = _parser.space(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  co_await _onRead(bytes.size());
}

asio::awaitable<void> WsLane::_onRead(std::size_t n) {
  if (_closed) co_return;
  // The frames are views into the parser's buffer, valid until its next call. The pushes below may
  // suspend all the same, because the read loop waits for this method before it reads again.
  const std::vector<WsFrameView>* frames = nullptr;
  try {
    frames = &_parser.commit(n);
  } catch (const WsProtocolError& e) {
    _sendClose(1002);
    _finish("protocol error from the node (" + e.message() + ")",
            std::make_exception_ptr(LaneError("WSS CDN: protocol error (" + e.message() + ")")));
    co_return;
  }
  // Consecutive data payloads of one read go out as chunks of up to one
  // read: a reader that is slow holds a few reads, however large the frames.
  std::size_t dataBytes = 0;
  for (const auto& f : *frames)
    if (f.opcode == wsop::kContinuation || f.opcode == wsop::kBinary) dataBytes += f.payload.size();
  rt::Bytes pending;
  pending.reserve(std::min(dataBytes, kReadSize));
  for (const auto& f : *frames) {
    if (_closed) break;
    switch (f.opcode) {
      case wsop::kContinuation:
      case wsop::kBinary:
        for (auto rest = f.payload; !rest.empty() && !_closed;) {
          // Packs across frames: payloads of 200000 and 100000 bytes give one chunk of 262144, and
          // the 37856 left in `dataBytes` size the next reserve.
          const std::size_t take = std::min(rest.size(), kReadSize - pending.size());
          pending.insert(pending.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
          rest = rest.subspan(take);
          dataBytes -= take;
          if (pending.size() < kReadSize) continue;
          _dataBytes += pending.size();
          // Waiting here for a slow reader is what holds back the socket reads. The lane may close
          // meanwhile, so the loops test `_closed` again.
          co_await _data.push(std::move(pending));
          pending = rt::Bytes();
          pending.reserve(std::min(dataBytes, kReadSize));
        }
        break;
      case wsop::kText:
        // What came before the text frame goes in first, as _finish closes `_data`.
        _hand(std::move(pending));
        pending.clear();
        _sendClose(1003);
        _finish("text frame from the node",
                std::make_exception_ptr(LaneError("WSS CDN: text frame from the node")));
        break;
      case wsop::kClose: {
        _hand(std::move(pending));
        pending.clear();
        _sendClose(1000);
        std::string reason = "node sent a Close frame";
        // The code is big-endian: bytes 3 and 232 give 1000. A shorter payload carries none.
        if (f.payload.size() >= 2)
          reason += " (code " + std::to_string((f.payload[0] << 8) | f.payload[1]) + ")";
        _finish(reason);
        break;
      }
      case wsop::kPing:
        _write(wsEncode(wsop::kPong, f.payload));
        break;
      default:
        break;
    }
  }
  // The remainder goes out now instead of waiting for a full chunk, so a small message is not held
  // until the next read.
  if (!pending.empty() && !_closed) {
    _dataBytes += pending.size();
    co_await _data.push(std::move(pending));
  }
}

void WsLane::_hand(rt::Bytes chunk) {
  if (chunk.empty()) return;
  _dataBytes += chunk.size();
  _data.tryPush(std::move(chunk));
}

void WsLane::add(std::span<const std::uint8_t> bytes) {
  if (_closed || _closeSent || _writeFailed) return;
  // 40000 bytes become frames of 16384, 16384 and 7232, each with 8 bytes of header and key, so
  // `_queued` grows by 40024.
  for (std::size_t at = 0; at < bytes.size(); at += kWsMaxSendPayload) {
    auto piece = bytes.subspan(at, std::min(kWsMaxSendPayload, bytes.size() - at));
    const std::size_t size = wsFrameSize(piece.size());
    wsEncodeTo(_batchFor().grow(size), wsop::kBinary, piece);
    _queued += size;
  }
  _startDrain();
}

// Frames are encoded straight into the batch that will be written: the
// queue holds batches of about kBacklog bytes, none of them in flight. A
// written batch's memory serves the next one.
ByteBuffer& WsLane::_batchFor() {
  if (_queue.empty() || _queue.back().size() >= kBacklog) {
    _queue.push_back(std::move(_spare));
    // A batch just under kBacklog still takes one more frame, so it has room for a full one beyond
    // the mark.
    _queue.back().reserve(kBacklog + wsFrameSize(kWsMaxSendPayload));
  }
  return _queue.back();
}

void WsLane::_startDrain() {
  if (_draining || _queue.empty()) return;
  // Set before the spawn, so a second call cannot start another drain and mix up the order on the
  // wire.
  _draining = true;
  _drainEnded.emplace();
  rt::spawn(_ex, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->_drain(); });
}

asio::awaitable<void> WsLane::write(std::span<const std::uint8_t> bytes) {
  add(bytes);
  // Keeps the lane alive during the wait, even if the caller drops its pointer.
  auto self = shared_from_this();
  while (_queued > kBacklog && !_closed && !_writeFailed) co_await _waiters.wait();
}

// On a lane already finished the first two calls do nothing, and this only waits.
asio::awaitable<void> WsLane::close() {
  auto self = shared_from_this();
  _sendClose(1000);
  _finish("closed locally");
  co_await _done.wait();
}

// Does not test `_closeSent`, because _sendClose sets it before its own frame passes through here.
void WsLane::_write(std::span<const std::uint8_t> frame) {
  if (_closed || _writeFailed) return;
  _batchFor().append(frame.data(), frame.size());
  _queued += frame.size();
  _startDrain();
}

asio::awaitable<void> WsLane::_drain() {
  auto ended = *_drainEnded;
  try {
    while (!_queue.empty()) {
      // Taken off the queue before the write, so that _batchFor cannot append to memory in flight.
      ByteBuffer batch = std::move(_queue.front());
      _queue.pop_front();
      co_await _socket->writeAll(std::span(batch.data(), batch.size()));
      // Lowered only after the write, so the batch in flight counts as unflushed.
      _queued -= std::min(_queued, batch.size());
      batch.clear();
      if (batch.capacity() > _spare.capacity()) _spare = std::move(batch);
      _wakeWriters();
    }
  } catch (...) {
    // Set before the waiters wake: it ends their loops and tells _settle not to wait for this
    // drain.
    _writeFailed = true;
    _queue.clear();
    _queued = 0;
    _wakeWriters();
    _finish("socket write failed");
  }
  // Nothing suspends between the last look at the queue and this line, so bytes added later start
  // a new drain.
  _draining = false;
  ended.complete();
}

void WsLane::_wakeWriters() {
  if (_queued > kBacklog && !_closed && !_writeFailed) return;
  _waiters.notifyAll();
}

void WsLane::_sendClose(int code) {
  if (_closeSent || _closed) return;
  _closeSent = true;
  // High byte first: 1002 becomes 3 and 234.
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  _write(wsEncode(wsop::kClose, payload));
}

void WsLane::_finish(std::string reason, std::exception_ptr error) {
  if (_closed) return;
  // The first ending wins; later calls change neither the reason nor the error.
  _closed = true;
  _reason = std::move(reason);
  _data.close(error);
  _wakeWriters();
  rt::spawn(_ex, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->_settle(); });
}

// Gives a close frame queued just before the end a chance to leave, then
// closes the connection.
asio::awaitable<void> WsLane::_settle() {
  if (_draining && !_writeFailed && _drainEnded) {
    auto ended = *_drainEnded;
    // A timeout or failure is dropped, as the socket is destroyed either way.
    try {
      co_await rt::withTimeout(ended.wait(), kDrainLimit);
    } catch (...) {
    }
  }
  _socket->destroy();
  _done.complete();
}

}  // namespace qb::helper
