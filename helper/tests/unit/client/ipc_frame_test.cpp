/*
 * Pins down the text form of IPC frames in both directions. Most tests are tables: a line goes
 * through decodeFrame, and what comes out is written back with encodeFrame or reported as a fault,
 * so one string comparison covers both functions. The others look into the decoded variants, check
 * that encoding and decoding are inverse, and hold the byte-producing functions to the same text.
 * A decoding fault has to arrive as FrameFormatError, since that is the one exception the tables
 * turn into text.
 */
#include "helper/client/ipc_frame.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>

#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

// With fault set, expected is the bare message and the test adds the "fault: " prefix. Otherwise
// it is the complete frame in its written form.
struct DecodeCase {
  const char* line;
  // The frame written back by encodeFrame, or the decoder's fault message.
  const char* expected;
  bool fault = false;
};

// The prefix keeps a fault from passing for frame text. Exceptions other than FrameFormatError are
// not caught, so a parser error that leaked out of decodeFrame would fail the test.
std::string decodeOrFault(const std::string& line) {
  try {
    return encodeFrame(decodeFrame(line));
  } catch (const FrameFormatError& e) {
    return std::string("fault: ") + e.what();
  }
}

// The rows fix the order in which keys decide the kind of frame. A text "event" wins over
// everything else. Failing that, an integer id is required, then a text "method" makes a request,
// an object "error" a failed response and a present "result" a successful one. Thus id 7 with
// method 5 and result 2.5 is a response, because a number is no method.
TEST(DecodeFrame, Table) {
  // An id may be written as 7.0 and is then read as 7, but 7.5 and 18446744073709551615, which
  // does not fit a signed 64-bit integer, are refused. Absent or null params become an empty
  // object, while a list or a text there is a fault. Event data is more lenient: a list is
  // replaced by an empty object.
  const DecodeCase cases[] = {
      // Requests.
      {R"({"id": 7, "method": "hello"})", R"({"id":7,"method":"hello","params":{}})"},
      {R"({"id":7,"method":"hello","params":null})", R"({"id":7,"method":"hello","params":{}})"},
      {R"({"params":{"b":1,"a":[1.0,"x"]},"method":"connect","id":3})",
       R"({"id":3,"method":"connect","params":{"b":1,"a":[1.0,"x"]}})"},
      {R"({"id":7,"method":"hello","params":[]})", "params must be an object", true},
      {R"({"id":7,"method":"hello","params":"x"})", "params must be an object", true},
      {R"({"id":7,"method":"hello","params":{},"result":1})", R"({"id":7,"method":"hello","params":{}})"},
      {R"({"id":7.0,"method":"m"})", R"({"id":7,"method":"m","params":{}})"},
      {R"({"id":-2,"method":"m"})", R"({"id":-2,"method":"m","params":{}})"},
      // Responses.
      {R"({"id": 7, "result": null})", R"({"id":7,"result":null})"},
      {R"({"result":{"protocol":1},"id":0})", R"({"id":0,"result":{"protocol":1}})"},
      {R"({"id":7,"method":5,"result":2.5})", R"({"id":7,"result":2.5})"},
      {R"({"id": 7, "error": {}})", R"({"id":7,"error":{"code":"internal","message":""}})"},
      {R"({"id":7,"error":{"code":null,"message":null}})",
       R"({"id":7,"error":{"code":"internal","message":""}})"},
      {R"({"id":7,"error":{"code":"forbidden","message":"not the owner"}})",
       R"({"id":7,"error":{"code":"forbidden","message":"not the owner"}})"},
      {R"({"id":7,"error":{"code":5,"message":[1]}})",
       R"({"id":7,"error":{"code":"internal","message":""}})"},
      {R"({"id":7,"error":{"code":"x"},"result":1})", R"({"id":7,"error":{"code":"x","message":""}})"},
      {R"({"id":7,"error":"boom","result":1})", R"({"id":7,"result":1})"},
      {R"({"id":7,"error":null})", "frame is neither request, response nor event", true},
      {R"({"id": 7})", "frame is neither request, response nor event", true},
      // Events.
      {R"({"event":"status","data":{"state":"connected"}})",
       R"({"event":"status","data":{"state":"connected"}})"},
      {R"({"event":"status"})", R"({"event":"status","data":{}})"},
      {R"({"event":"status","data":[1]})", R"({"event":"status","data":{}})"},
      {R"({"event":"status","id":"x","method":5,"params":[]})", R"({"event":"status","data":{}})"},
      {R"({"event":"\u00e9t\u00e9","data":{}})", "{\"event\":\"\xC3\xA9t\xC3\xA9\",\"data\":{}}"},
      // A non-text "event" does not make an event.
      {R"({"event":5,"id":7,"result":1})", R"({"id":7,"result":1})"},
      {R"({"event":5,"data":{}})", "frame has no integer id", true},
      // Ids.
      {R"({"method":"hello"})", "frame has no integer id", true},
      {R"({"id":"7","method":"hello"})", "frame has no integer id", true},
      {R"({"id":7.5,"result":1})", "frame has no integer id", true},
      {R"({"id":null,"result":1})", "frame has no integer id", true},
      {R"({"id":18446744073709551615,"result":1})", "frame has no integer id", true},
      // Not objects, not JSON.
      {R"([1,2])", "frame is not a JSON object", true},
      {R"("text")", "frame is not a JSON object", true},
      {R"(null)", "frame is not a JSON object", true},
      {R"(7)", "frame is not a JSON object", true},
      {R"({)", "frame is not valid JSON", true},
      {R"()", "frame is not valid JSON", true},
      {"\r", "frame is not valid JSON", true},
      {R"({"id":1,"result":1} {})", "frame is not valid JSON", true},
      {R"({'id':1,'result':1})", "frame is not valid JSON", true},
      {R"({"id":1,"result":NaN})", "frame is not valid JSON", true},
      {R"({"id":1,"result":1} // note)", "frame is not valid JSON", true},
      {R"({"id":1,"result":1,})", "frame is not valid JSON", true},
      {"{\"event\":\"a\xFF\"}", "frame is not valid JSON", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string want = c.fault ? std::string("fault: ") + c.expected : c.expected;
    EXPECT_EQ(decodeOrFault(c.line), want);
  }
}

// The request of every status look is read without the JSON parser; it and
// every line near it decode as the parser reads them.
TEST(DecodeFrame, TheStatusLookReadsAsTheParserReadsIt) {
  // Holds its strings by value, unlike DecodeCase, because the expected texts are put together at
  // run time by status().
  struct Case {
    std::string line;
    std::string expected;  // as DecodeCase
    bool fault = false;
  };
  // The written form always has params, even for a line that came without them, so short and long
  // spellings of the request share one expected text.
  auto status = [](const std::string& id) {
    return R"({"id":)" + id + R"(,"method":"currentStatus","params":{}})";
  };
  // The ids step across the limits: 15 digits, 16 digits, the largest signed 64-bit value, and one
  // more than that, which is no longer an integer id. The malformed rows differ from the plain
  // request by a character or so, such as 07 or +7, neither of which JSON allows as a number. A
  // second complete id and method pair must be caught as a repeated key.
  const Case cases[] = {
      {R"({"id":0,"method":"currentStatus"})", status("0")},
      {R"({"id":7,"method":"currentStatus"})", status("7")},
      {R"({"id":999999999999999,"method":"currentStatus"})", status("999999999999999")},
      {R"({"id":1234567890123456,"method":"currentStatus"})", status("1234567890123456")},
      {R"({"id":9223372036854775807,"method":"currentStatus"})", status("9223372036854775807")},
      {R"({"id":9223372036854775808,"method":"currentStatus"})", "frame has no integer id", true},
      {R"({"id":-7,"method":"currentStatus"})", status("-7")},
      {R"({"id":1e2,"method":"currentStatus"})", status("100")},
      {R"({"id":7 ,"method":"currentStatus"})", status("7")},
      {R"({"id":7,"method":"currentStatus"} )", status("7")},
      {R"({"id":7,"method":"currentStatus","params":{}})", status("7")},
      {R"({"id":7,"method":"currentStatus"})", status("7")},
      {R"({"id":7,"method":"currentstatus"})", R"({"id":7,"method":"currentstatus","params":{}})"},
      {R"({"id":07,"method":"currentStatus"})", "frame is not valid JSON", true},
      {R"({"id":00,"method":"currentStatus"})", "frame is not valid JSON", true},
      {R"({"id":+7,"method":"currentStatus"})", "frame is not valid JSON", true},
      {R"({"id":,"method":"currentStatus"})", "frame is not valid JSON", true},
      {R"({"id":7,"method":"currentStatus"}})", "frame is not valid JSON", true},
      {R"({"id":7x,"method":"currentStatus"})", "frame is not valid JSON", true},
      {R"({"id":7,"method":"currentStatus","id":8,"method":"currentStatus"})", "frame repeats a key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string want = c.fault ? std::string("fault: ") + c.expected : c.expected;
    EXPECT_EQ(decodeOrFault(c.line), want);
  }
}

TEST(DecodeFrame, ShapesAndFields) {
  // std::get throws if the variant holds another kind of frame, so each of these lines also checks
  // which kind was decoded.
  auto req = std::get<IpcRequest>(decodeFrame(R"({"id":12,"method":"connect","params":{"host":"a"}})"));
  EXPECT_EQ(req.id, 12);
  EXPECT_EQ(req.method, "connect");
  EXPECT_EQ(req.params, boost::json::parse(R"({"host":"a"})").as_object());

  auto res = std::get<IpcResponse>(decodeFrame(R"({"id":4,"error":{"code":"forbidden","message":"no"}})"));
  ASSERT_TRUE(res.error.has_value());
  EXPECT_EQ(res.error->code(), "forbidden");
  EXPECT_EQ(res.error->message(), "no");
  EXPECT_EQ(res.error->toString(), "IpcError(forbidden: no)");

  auto ok = std::get<IpcResponse>(decodeFrame(R"({"id":4,"result":null})"));
  // Success and failure are told apart by whether error is set, not by the result: a null result
  // is a valid success.
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_TRUE(ok.result.is_null());

  auto ev = std::get<IpcEvent>(decodeFrame(R"({"event":"status","data":{"x":true}})"));
  EXPECT_EQ(ev.event, "status");
  EXPECT_EQ(ev.data, boost::json::parse(R"({"x":true})").as_object());
}

TEST(DecodeFrame, NestingIsBoundedButAmple) {
  // Puts depth lists inside one another as the result: nested(2) gives {"id":1,"result":[[]]}.
  auto nested = [](int depth) {
    return R"({"id":1,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_NO_THROW(decodeFrame(nested(200)));
  // This line has 60,018 characters and 30,000 levels of lists. It must end in the ordinary
  // decoding fault, so that a caller handles it like other bad input and the stack is not used up.
  EXPECT_THROW(decodeFrame(nested(30000)), FrameFormatError);
}

TEST(EncodeFrame, WritesKeysInWireOrderAndOneLineFeed) {
  // Integers and doubles keep their form: 1400 gains no fraction and 1.0 does not lose its own, so
  // the receiver reads back the same kinds of number.
  IpcRequest req{5, "setMtu", boost::json::parse(R"({"mtu":1400,"ratio":1.0})").as_object()};
  EXPECT_EQ(encodeFrame(req), R"({"id":5,"method":"setMtu","params":{"mtu":1400,"ratio":1.0}})");
  EXPECT_EQ(encodeFrame(IpcRequest{6, "hello", {}}), R"({"id":6,"method":"hello","params":{}})");

  // An error response never writes a result, even one that was set.
  IpcResponse failed{9, 42, IpcError("not_connected", "no connected tunnel")};
  EXPECT_EQ(encodeFrame(failed),
            R"({"id":9,"error":{"code":"not_connected","message":"no connected tunnel"}})");
  // The null is written out because a frame with an id and nothing else is refused by the decoder.
  EXPECT_EQ(encodeFrame(IpcResponse{9, nullptr, std::nullopt}), R"({"id":9,"result":null})");

  IpcEvent ev{"status", boost::json::parse(R"({"state":"idle"})").as_object()};
  EXPECT_EQ(encodeFrame(ev), R"({"event":"status","data":{"state":"idle"}})");

  // Only the byte form carries the line feed that ends a frame on the stream. encodeFrame returns
  // the text without it, which is also what decodeFrame is given in these tests.
  rt::Bytes bytes = frameBytes(ev);
  EXPECT_EQ(rt::toString(bytes), encodeFrame(ev) + "\n");
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
}

TEST(EncodeFrame, DecodesBackEqual) {
  // The failed response has a null result on purpose. A result set beside an error is not written,
  // so it could not come back and the frames would differ. The log text holds a quote, a backslash
  // and a line feed, which have to be escaped to survive.
  const IpcFrame frames[] = {
      IpcRequest{1, "connect",
                 boost::json::parse(R"({"a":[1,2.5,null,"\u00fc"],"b":{"c":-0.0}})").as_object()},
      IpcResponse{2, boost::json::parse(R"({"z":1,"a":2})"), std::nullopt},
      IpcResponse{0, nullptr, IpcError("bad_request", "frame too long")},
      IpcEvent{"log", boost::json::parse(R"({"line":"a\"b\\c\n"})").as_object()},
  };
  for (const auto& f : frames) {
    std::string text = encodeFrame(f);
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeFrame(text) == f);
  }
}

// responseFrameBytes takes a result that is already text and only puts the frame around it. Its
// bytes must match those of a full encoding, or a reply made from kept text would differ from one
// made from the value.
TEST(EncodeFrame, AResponseOfKeptResultTextIsTheSameBytesAsTheEncodedResponse) {
  const char* results[] = {
      R"({"state":"connected","bytesIn":123456789012,"cpuPercent":0.25,"serverId":"buc-1"})",
      R"({"a":[1,2.5,null,"\u00fc",true],"b":{"c":-0.0,"d":"x\"y\\z\n"},"e":1e300})",
      R"([])",
      R"("text")",
      R"(null)",
  };
  for (const char* result : results) {
    SCOPED_TRACE(result);
    // The literal is parsed and written again first, because the kept text is expected in the form
    // json::write gives it. The literals may spell a character as an escape where the writer does
    // not.
    const auto value = boost::json::parse(result);
    // Zero, a negative number and 2^53 = 9007199254740992 are included. Beyond the last, a double
    // can no longer hold every integer, so an id that went through one would be at risk.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{7}, std::int64_t{-3}, std::int64_t{1} << 53}) {
      EXPECT_EQ(rt::toString(responseFrameBytes(id, json::write(value))),
                rt::toString(frameBytes(IpcResponse{id, value, std::nullopt})))
          << id;
    }
  }
}

}  // namespace
}  // namespace qb::helper
