/*
 * Checks how raw bytes become text lines, first in the framer alone and then in the stream built
 * on it. The table feeds chunks to a fresh LineFramer and then finishes it, so one loop covers the
 * size limit, line ends, UTF-8 and the end of input. The stream tests bind a framer to an
 * rt::ByteStream and pull lines on the test's own io_context. They pin an order: complete lines
 * come first, then a fault if there is one, then the end for good.
 */
#include "helper/client/line_framer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;
namespace asio = boost::asio;

// The longest line a default framer takes. A carriage return before the line feed counts too:
// 65535 bytes plus "\r" pass, while these 65536 plus "\r" fail, although the line without it would
// fit.
const std::string kLimit(65536, 'x');

// One framer's whole input and outcome. The expected lines include those completed before a fault,
// and an absent fault means that neither feeding nor finishing may throw.
struct FramerCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  // The fault, and whether it must come from a chunk (before any end of input).
  std::optional<std::string> fault = std::nullopt;
  // Compared only when a fault is expected. It is false where a character is cut off by the end of
  // input, since more bytes could still have completed it until finish() is called.
  bool faultWhileFeeding = true;
};

std::vector<FramerCase> framerCases() {
  const std::string big = std::string(65537, 'y');
  // The chunk sizes matter: 40000 + 25536 bytes make exactly 65536 and pass, while 30000 + 30000 +
  // 5537 make 65537 and must fail although no line feed ever came. Pending bytes are therefore
  // bounded before a line is complete.
  return {
      {"exactly the limit", {kLimit + "\n"}, {kLimit}},
      {"one byte over", {big + "\n"}, {}, "frame too long"},
      {"limit assembled from chunks", {kLimit.substr(0, 40000), kLimit.substr(40000), "\n"}, {kLimit}},
      {"pending over the limit without a line feed",
       {big.substr(0, 30000), big.substr(30000, 30000), big.substr(60000)},
       {},
       "frame too long"},
      {"pending exactly at the limit then one more byte", {kLimit, "z"}, {}, "frame too long"},
      {"carriage return counts in the limit", {std::string(65535, 'c') + "\r\n"}, {std::string(65535, 'c')}},
      {"carriage return pushes over the limit", {kLimit + "\r\n"}, {}, "frame too long"},
      {"long line after short ones", {"a\nb\n" + big + "\n"}, {"a", "b"}, "frame too long"},
      {"crlf line ends", {"{\"a\":1}\r\n{\"b\":2}\r\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"empty lines are skipped", {"\n\nA\n\n\nB\n"}, {"A", "B"}},
      {"lone carriage return is skipped", {"\r\n", "\r\nA\r\n"}, {"A"}},
      {"only one carriage return is dropped", {"\r\r\n"}, {"\r"}},
      {"line feed split from its line", {"ab", "c", "\n", "d\n"}, {"abc", "d"}},
      {"crlf split across chunks", {"ab\r", "\ncd\r", "\n"}, {"ab", "cd"}},
      {"last line without line feed at end", {"a\nb"}, {"a", "b"}},
      {"last line with only a carriage return at end", {"a\nb\r"}, {"a", "b"}},
      {"nothing pending at end", {"a\n"}, {"a"}},
      {"two-byte character split", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
      {"four-byte character split thrice", {"x\xF0", "\x9F", "\x98", "\x80\n"}, {"x\xF0\x9F\x98\x80"}},
      {"edge code points",
       {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\n"},
       {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"}},
      {"overlong two-byte", {"\xC0\xAF\n"}, {}, "frame is not valid UTF-8"},
      {"overlong three-byte", {"\xE0\x80\xAF\n"}, {}, "frame is not valid UTF-8"},
      {"overlong four-byte", {"\xF0\x8F\xBF\xBF\n"}, {}, "frame is not valid UTF-8"},
      {"surrogate", {"\xED\xA0\x80\n"}, {}, "frame is not valid UTF-8"},
      {"above U+10FFFF", {"\xF4\x90\x80\x80\n"}, {}, "frame is not valid UTF-8"},
      {"stray continuation byte", {"a\x80z\n"}, {}, "frame is not valid UTF-8"},
      {"byte never used", {"\xFF\n"}, {}, "frame is not valid UTF-8"},
      {"truncated before the line feed", {"ok\n\xE2\x82\n"}, {"ok"}, "frame is not valid UTF-8"},
      {"truncated by the end of input", {"ok\n\xE2\x82"}, {"ok"}, "frame is not valid UTF-8", false},
  };
}

TEST(LineFramer, Table) {
  for (const auto& c : framerCases()) {
    SCOPED_TRACE(c.name);
    LineFramer framer;
    std::vector<std::string> lines;
    std::optional<std::string> fault;
    bool whileFeeding = false;
    try {
      // Lines are appended to the caller's vector as they complete, so those from before a fault
      // survive the throw, even when they came in the same chunk.
      for (const auto& chunk : c.chunks) framer.feed(rt::toBytes(chunk), lines);
    } catch (const FrameFormatError& e) {
      fault = e.what();
      whileFeeding = true;
    }
    if (!fault) {
      try {
        // Gives the text left after the last line feed, or nothing. For "a\nb", feeding yields "a"
        // and this yields "b".
        if (auto last = framer.finish()) lines.push_back(*last);
      } catch (const FrameFormatError& e) {
        fault = e.what();
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(fault, c.fault);
    if (c.fault) {
      EXPECT_EQ(whileFeeding, c.faultWhileFeeding);
    }
  }
}

// With a limit of 4, the five bytes "12345" fault without a line feed. "a\n" would suit a fresh
// framer but is refused here, so a faulted framer can't be reused.
TEST(LineFramer, SpentFramerRepeatsItsFault) {
  LineFramer framer(4);
  std::vector<std::string> lines;
  EXPECT_THROW(framer.feed(rt::toBytes("12345"), lines), FrameFormatError);
  EXPECT_THROW(framer.feed(rt::toBytes("a\n"), lines), FrameFormatError);
  EXPECT_THROW(framer.finish(), FrameFormatError);
  EXPECT_TRUE(lines.empty());
}

// Member order matters: the manual clock is in force before the loop and streams are built, and
// the input exists before the line stream is bound to it. Destruction runs the other way round.
class LineStreamTest : public ::testing::Test {
 protected:
  rt::ManualClock::Scope manual;
  asio::io_context io;
  // Room for four waiting chunks, the count that NotPullingPausesTheProducer relies on.
  rt::ByteStream input{4};
  LineStream lines = LineFramer().bind(input);

  // Runs the loop until the line stream answers. What the stream throws reaches the caller, as the
  // fault tests need.
  std::optional<std::string> next() { return runFor(io, lines.next(), 1s); }
};

TEST_F(LineStreamTest, DeliversLinesBeforeTheFaultThenEndsAndCancelsInput) {
  // Both good lines and the 70000 bytes that break the limit share one chunk, so the fault is
  // already there when "a" is asked for and must be held back until the third call.
  input.tryPush(rt::toBytes("a\nb\n" + std::string(70000, 'z')));
  EXPECT_EQ(next(), "a");
  EXPECT_EQ(next(), "b");
  try {
    next();
    ADD_FAILURE() << "the fault must be thrown";
  } catch (const FrameFormatError& e) {
    EXPECT_STREQ(e.what(), "frame too long");
  }
  // A framing fault also cancels the source, so nothing more is taken from a peer whose framing is
  // lost.
  EXPECT_TRUE(input.cancelled());
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(LineStreamTest, LastLineIsDeliveredAtEndOfInput) {
  input.tryPush(rt::toBytes("{\"id\":1}\n{\"id\""));
  input.tryPush(rt::toBytes(":2}"));
  // Closing doesn't discard the chunks already buffered. The second line spans two of them and has
  // no line feed, so only the end of input completes it.
  input.close();
  EXPECT_EQ(next(), "{\"id\":1}");
  EXPECT_EQ(next(), "{\"id\":2}");
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(LineStreamTest, BadLastLineIsAnErrorBeforeTheEnd) {
  // The first byte of a two-byte character is no fault while more may follow; it becomes one at
  // the close.
  input.tryPush(rt::toBytes("\xC3"));
  input.close();
  EXPECT_THROW(next(), FrameFormatError);
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(LineStreamTest, OtherInputFailuresPassThrough) {
  input.tryPush(rt::toBytes("a\n"));
  // The error given to close() waits behind the buffered "a\n", is thrown once, and then the
  // stream is at its end.
  input.close(std::make_exception_ptr(std::runtime_error("connection reset")));
  EXPECT_EQ(next(), "a");
  EXPECT_THROW(next(), std::runtime_error);
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(LineStreamTest, NotPullingPausesTheProducer) {
  int pushed = 0;
  // Counts only the pushes that completed, so the count shows where the producer is held up.
  rt::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      if (!co_await input.push(rt::toBytes(std::to_string(i) + "\n"))) co_return;
      ++pushed;
    }
    input.close();
  });
  settle(io);
  EXPECT_EQ(pushed, 4) << "the producer waits once the input buffer is full";
  EXPECT_EQ(next(), "0");
  settle(io);
  // Taking one line frees one place, and the fifth push goes through. A stream that read ahead
  // would let more in.
  EXPECT_EQ(pushed, 5);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(next(), std::to_string(i));
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(LineStreamTest, CancelEndsAWaitingReadAndCancelsInput) {
  // The outer optional tells whether next() has returned at all, the inner one holds its result. A
  // plain optional could not tell a read still waiting from one that ended.
  std::optional<std::optional<std::string>> got;
  rt::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { got = co_await lines.next(); });
  settle(io);
  EXPECT_FALSE(got.has_value());
  lines.cancel();
  settle(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(input.cancelled());
  EXPECT_FALSE(input.tryPush(rt::toBytes("late\n")));
}

// Over a stream read in the consumer's run (a socket's), the lines come as
// over a pushed one: split across reads, the last at the end; the end, a
// close or a cancel during a read stops the reads for good, a chunk read
// while the stream was closed is dropped, and a read's failure passes
// through before the end.
TEST(LineStreamPulled, ReadsOnlyWhenAskedAndStopsAtTheEndACloseOrACancel) {
  enum class During { nothing, close, cancel, fail };
  struct Read {
    std::optional<std::string> chunk;  // none: the end
    During during = During::nothing;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> lines;
    // Each script goes on past its expected stop with a "never" entry, so a read too many shows
    // both in this count and in the lines.
    int readsMade;
    bool failure = false;
  };
  const Case cases[] = {
      {"to its end", {{"a\nb"}, {"c\r\nd"}, {std::nullopt}, {"never\n"}}, {"a", "bc", "d"}, 3},
      {"closed during a read", {{"a\n"}, {"b\n", During::close}, {"never\n"}}, {"a"}, 2},
      {"cancelled during a read", {{"a\n"}, {"b\n", During::cancel}, {"never\n"}}, {"a"}, 2},
      {"a read fails", {{"a\n"}, {"x", During::fail}, {"never\n"}}, {"a"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock::Scope manual;
    asio::io_context io;
    int made = 0;
    // Optional because of a cycle: the read function cancels the line stream, which is bound to
    // the input, which is made from the read function. It is filled before the first read.
    std::optional<LineStream> lines;
    rt::ByteStream input = rt::ByteStream::pulledThrough([&]() -> asio::awaitable<std::optional<rt::Bytes>> {
      // Counts the read and picks its script entry; at() throws if the script is overrun.
      const Read& r = c.reads.at(static_cast<std::size_t>(made++));
      // The chunk is still returned after the close, which is how the test shows that "b\n" is
      // dropped.
      if (r.during == During::close) input.close();
      if (r.during == During::cancel) lines->cancel();
      if (r.during == During::fail) throw std::runtime_error("connection reset");
      co_return r.chunk ? std::optional<rt::Bytes>(rt::toBytes(*r.chunk)) : std::nullopt;
    });
    lines.emplace(LineFramer().bind(input));
    settle(io);
    EXPECT_EQ(made, 0) << "nothing is read before a line is asked for";
    std::vector<std::string> got;
    bool failed = false;
    // The lambda is kept in a variable because its coroutine uses the captures through it and must
    // not outlive it.
    auto consumer = [&]() -> asio::awaitable<void> {
      for (;;) {
        try {
          auto line = co_await lines->next();
          if (!line) break;
          got.push_back(*line);
        } catch (const std::runtime_error&) {
          failed = true;
          break;
        }
      }
      // Asked again after the end: still the end, and no read.
      EXPECT_EQ(co_await lines->next(), std::nullopt);
    };
    runFor(io, consumer(), 1s);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(made, c.readsMade);
    EXPECT_EQ(failed, c.failure);
  }
}

}  // namespace
}  // namespace qb::helper
