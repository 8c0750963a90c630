#pragma once

// Line framing of the helper socket: one UTF-8 text per line, each line at
// most `maxLineBytes` bytes before its line feed (a trailing carriage return
// counts). Used unchanged by the helper and its clients.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helper/client/frame_format_error.hpp"
#include "qb_core/runtime/byte_stream.hpp"

namespace qb::helper {

class LineStream;

class LineFramer {
 public:
  static constexpr std::size_t kDefaultMaxLineBytes = 65536;

  explicit LineFramer(std::size_t maxLineBytes = kDefaultMaxLineBytes) : _maxLineBytes(maxLineBytes) {}

  std::size_t maxLineBytes() const noexcept { return _maxLineBytes; }

  // Appends the complete lines of `chunk` to `out`. At a fault (a line or the
  // pending bytes over the limit, a line that is not UTF-8) throws
  // FrameFormatError after the lines before the fault were appended; the
  // framer is then spent and throws the same fault again on every call.
  void feed(std::span<const std::uint8_t> chunk, std::vector<std::string>& out);

  // End of input: the last line when bytes without a line feed are pending.
  // Throws FrameFormatError when that line is not UTF-8.
  std::optional<std::string> finish();

  // A pull-based line reader over `input`, with a framer of its own.
  LineStream bind(rt::ByteStream input) const;

 private:
  [[noreturn]] void fail(const char* message);
  // A line as received (without its line feed): drops one trailing carriage
  // return and skips what is then empty.
  void emit(std::string_view raw, std::vector<std::string>& out);

  std::size_t _maxLineBytes;
  std::string _pending;
  std::optional<std::string> _fault;
};

// The lines of one byte stream, in order. Not pulling pauses the input (its
// producer waits once its buffer is full). A format fault is thrown once,
// after the lines before it, and ends the stream with the input cancelled;
// any other failure of the input is passed through as it is. Copies are
// handles to the same stream; one consumer at a time.
class LineStream {
 public:
  // The next line; absent at the end of the stream.
  boost::asio::awaitable<std::optional<std::string>> next();
  // Ends the stream and cancels the subscription to the input.
  void cancel();

 private:
  friend class LineFramer;
  struct State;
  explicit LineStream(std::shared_ptr<State> s) : _s(std::move(s)) {}
  static boost::asio::awaitable<std::optional<std::string>> nextOn(std::shared_ptr<State> s);

  std::shared_ptr<State> _s;
};

}  // namespace qb::helper
