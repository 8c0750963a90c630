#include "helper/client/line_framer.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

namespace qb::helper {
namespace {

constexpr const char* kTooLong = "frame too long";
constexpr const char* kNotUtf8 = "frame is not valid UTF-8";
// The room for a chunk's lines that a stream keeps between chunks.
constexpr std::size_t kKeptLines = 8;

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (inRange(c, 0xC2, 0xDF)) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (inRange(c, 0xE1, 0xEF)) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else if (inRange(c, 0xF1, 0xF3)) {
      len = 4;
    } else {
      return false;
    }
    if (n - i < len || !inRange(p[i + 1], lo, hi)) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (!inRange(p[i + k], 0x80, 0xBF)) return false;
    i += len;
  }
  return true;
}

bool isWaitCancelled(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void LineFramer::fail(const char* message) {
  _fault = message;
  _pending.clear();
  _pending.shrink_to_fit();
  throw FrameFormatError(message);
}

void LineFramer::emit(std::string_view raw, std::vector<std::string>& out) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return;
  if (!isValidUtf8(raw)) fail(kNotUtf8);
  out.emplace_back(raw);
}

void LineFramer::feed(std::span<const std::uint8_t> chunk, std::vector<std::string>& out) {
  if (_fault) throw FrameFormatError(*_fault);
  const char* p = reinterpret_cast<const char*>(chunk.data());
  const std::size_t n = chunk.size();
  std::size_t start = 0;
  while (start < n) {
    const void* lf = std::memchr(p + start, '\n', n - start);
    if (!lf) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    if (_pending.size() + (end - start) > _maxLineBytes) fail(kTooLong);
    if (_pending.empty()) {
      emit(std::string_view(p + start, end - start), out);
    } else {
      _pending.append(p + start, end - start);
      std::string line = std::exchange(_pending, std::string());
      emit(line, out);
    }
    start = end + 1;
  }
  // The limit holds for the part still waiting for its line feed too, so a
  // peer cannot make the buffer grow without bound.
  if (_pending.size() + (n - start) > _maxLineBytes) fail(kTooLong);
  if (start < n) _pending.append(p + start, n - start);
}

std::optional<std::string> LineFramer::finish() {
  if (_fault) throw FrameFormatError(*_fault);
  if (_pending.empty()) return std::nullopt;
  std::string line = std::exchange(_pending, std::string());
  std::vector<std::string> out;
  emit(line, out);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

struct LineStream::State {
  explicit State(LineFramer f, rt::ByteStream in) : framer(std::move(f)), input(std::move(in)) {}

  LineFramer framer;
  rt::ByteStream input;
  std::deque<std::string> ready;
  std::vector<std::string> fed;  // a chunk's lines, kept for its capacity
  std::exception_ptr fault;      // thrown once the lines before it are taken
  bool inputEnded = false;
  bool done = false;
};

LineStream LineFramer::bind(rt::ByteStream input) const {
  return LineStream(std::make_shared<LineStream::State>(LineFramer(_maxLineBytes), std::move(input)));
}

boost::asio::awaitable<std::optional<std::string>> LineStream::next() { return nextOn(_s); }

void LineStream::cancel() {
  if (_s->done) return;
  _s->done = true;
  _s->ready.clear();
  _s->fault = nullptr;
  _s->input.cancel();
}

boost::asio::awaitable<std::optional<std::string>> LineStream::nextOn(std::shared_ptr<State> s) {
  std::vector<std::string>& lines = s->fed;
  for (;;) {
    if (!s->ready.empty()) {
      std::optional<std::string> line(std::move(s->ready.front()));
      s->ready.pop_front();
      co_return line;
    }
    if (s->fault) {
      s->done = true;
      std::rethrow_exception(std::exchange(s->fault, nullptr));
    }
    if (s->done) co_return std::nullopt;
    if (s->inputEnded) {
      s->done = true;
      co_return s->framer.finish();
    }

    std::optional<rt::Bytes> chunk;
    std::exception_ptr inputError;
    try {
      // A stream read in this run is read here, without a step of its own.
      if (const auto* read = s->input.readerNow()) {
        chunk = co_await (*read)();
        if (!s->done && !s->input.tookRead(chunk)) chunk = co_await s->input.next();
      } else {
        chunk = co_await s->input.next();
      }
    } catch (...) {
      inputError = std::current_exception();
    }
    if (s->done) co_return std::nullopt;  // cancelled while waiting
    if (inputError) {
      // A cancelled wait of this call leaves the stream as it was; a failure
      // of the input is passed on, and its end follows.
      if (!isWaitCancelled(inputError)) s->inputEnded = true;
      std::rethrow_exception(inputError);
    }
    if (!chunk) {
      s->inputEnded = true;
      continue;
    }
    lines.clear();
    try {
      s->framer.feed(*chunk, lines);
    } catch (const FrameFormatError&) {
      s->fault = std::current_exception();
      s->input.cancel();
    }
    for (auto& l : lines) s->ready.push_back(std::move(l));
    // A burst of short lines does not leave its room with the link.
    if (lines.capacity() > kKeptLines) std::vector<std::string>().swap(lines);
  }
}

}  // namespace qb::helper
