#pragma once

// One WebSocket connection to a CDN edge carrying a byte stream both ways:
// received payloads come out of `data`, bytes given to `add`/`write` leave as
// masked binary frames, with bounded buffering in both directions.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helper/cdn/byte_buffer.hpp"
#include "helper/cdn/lane_target.hpp"
#include "helper/cdn/ws_frame.hpp"
#include "qb_core/runtime/byte_stream.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/notifier.hpp"

namespace qb::helper {

// Checks the node's answer head (the text before CR LF CR LF) against the key
// we sent; throws the LaneError that refuses it.
void checkUpgradeAnswer(std::string_view head, std::string_view key);

class WsLane : public std::enable_shared_from_this<WsLane> {
 public:
  // Unflushed bytes above which writers wait, and the size of one flush.
  static constexpr std::size_t kBacklog = 262144;
  // Chunks of received payload held for a slow reader before the lane stops
  // reading its socket.
  static constexpr std::size_t kDataChunks = 4;
  // Unflushed bytes above which the lane stops reading its socket. Writers
  // wait at kBacklog, so only what the lane queues by itself gets here:
  // pongs for a node that pings and never reads.
  static constexpr std::size_t kReadPauseBacklog = 2 * kBacklog;
  // How long the lane may stay paused that way before it ends.
  static constexpr std::chrono::seconds kStallLimit{30};
  // The most one socket read takes.
  static constexpr std::size_t kReadSize = 262144;
  // The most received bytes the lane and its one reader hold: an unfinished
  // frame, the chunks in `data`, the one waiting to enter it and the one the
  // reader is writing out (a chunk is at most kReadSize).
  static constexpr std::size_t kHeldCap = kWsMaxFramePayload + 14 + (kDataChunks + 2) * kReadSize;

  // Connects with `opener`, upgrades and returns a running lane. Fails with a
  // LaneError (or passes on an unexpected error); the connection is then
  // closed.
  static boost::asio::awaitable<std::shared_ptr<WsLane>> open(LaneTarget target, LaneOpener opener, bool tls);

  // Received payload bytes; ends when the lane finishes (after the finishing
  // error, where there is one). Reading it slowly slows the socket reads.
  rt::ByteStream data() const { return _data; }
  // Sends the bytes as binary frames without waiting; ignored once finished
  // or once a close frame is queued.
  void add(std::span<const std::uint8_t> bytes);
  // `add`, then waits while more than kBacklog bytes are unflushed and the
  // lane runs without a write failure.
  boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes);
  // Queues a close frame (1000), finishes with "closed locally" and waits
  // until the lane has finished.
  boost::asio::awaitable<void> close();

  const LaneTarget& target() const noexcept { return _target; }
  const std::optional<std::string>& reason() const noexcept { return _reason; }
  bool finished() const noexcept { return _closed; }
  std::size_t unflushed() const noexcept { return _queued; }
  bool writeFailed() const noexcept { return _writeFailed; }
  // Payload bytes handed to `data` so far, and received bytes not yet
  // parsed: with what the reader wrote out, what the lane holds.
  std::size_t dataBytes() const noexcept { return _dataBytes; }
  std::size_t unparsed() const noexcept { return _parser.buffered(); }
  // Waits until the lane has finished.
  boost::asio::awaitable<void> done() const { return _done.wait(); }

  struct Private {};
  WsLane(Private, boost::asio::any_io_executor ex, LaneTarget target, std::unique_ptr<LaneSocket> socket);
  ~WsLane();
  WsLane(const WsLane&) = delete;
  WsLane& operator=(const WsLane&) = delete;

 private:
  // The upgrade; returns the bytes that followed the answer head.
  boost::asio::awaitable<WsBytes> _upgrade();
  boost::asio::awaitable<void> _readLoop();
  // Waits until the backlog is below kReadPauseBacklog; false when it stayed
  // above it for kStallLimit.
  boost::asio::awaitable<bool> _backlogEased();
  boost::asio::awaitable<void> _onBytes(std::span<const std::uint8_t> bytes);
  // Handles the `n` bytes just read into the parser's space.
  boost::asio::awaitable<void> _onRead(std::size_t n);
  // Hands a chunk to `data` without waiting (before the lane finishes).
  void _hand(rt::Bytes chunk);
  void _write(std::span<const std::uint8_t> frame);
  ByteBuffer& _batchFor();
  void _startDrain();
  boost::asio::awaitable<void> _drain();
  void _wakeWriters();
  void _sendClose(int code);
  void _finish(std::string reason, std::exception_ptr error = nullptr);
  boost::asio::awaitable<void> _settle();

  boost::asio::any_io_executor _ex;
  LaneTarget _target;
  std::unique_ptr<LaneSocket> _socket;
  WsFrameParser _parser;
  rt::ByteStream _data{kDataChunks};
  std::size_t _dataBytes = 0;
  rt::Completer<void> _done;
  bool _closeSent = false;
  bool _closed = false;
  std::optional<std::string> _reason;
  std::deque<ByteBuffer> _queue;  // batches of encoded frames, about kBacklog each
  ByteBuffer _spare;              // a written batch kept for the next one
  std::size_t _queued = 0;
  bool _draining = false;
  std::optional<rt::Completer<void>> _drainEnded;
  bool _writeFailed = false;
  rt::Notifier _waiters;
};

}  // namespace qb::helper
