/*
 * Checks the path of a support upload: a request becomes an ordered list of form fields, those
 * fields and a zip become a multipart body, and the server's JSON answer becomes a receipt. The
 * body is read by offset, so the helper that drains it passes the count of bytes already received.
 * Boundaries are normally random; a scripted source takes their place where a test needs exact
 * bytes or a forced collision.
 */
#include "qb_core/account/support_upload.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb {
namespace {

// Draws the boundaries it is given, digit by digit, and counts the draws.
class BoundaryScript final : public RandomSource {
 public:
  // Each string is one full boundary of 24 lowercase hex digits. An uppercase digit would pass the
  // length check but map to a wrong value, since letters are counted from 'a'.
  explicit BoundaryScript(std::vector<std::string> boundaries) {
    for (const auto& b : boundaries) {
      if (b.size() != 24) throw std::invalid_argument("24 hex digits");
      for (char c : b) _digits.push_back(static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10));
    }
  }
  void fill(std::span<std::uint8_t> out) override {
    // uniformBelow reads 8 bytes a draw; the last one's low nibble is the digit.
    if (out.size() != 8 || _digits.empty()) throw std::runtime_error("script exhausted");
    // The seven zero bytes leave the digit as the sole content of the draw, so a script value from
    // 0 to 15 comes out as that same hex digit.
    std::fill(out.begin(), out.end(), 0);
    out[7] = _digits.front();
    _digits.pop_front();
    ++_drawn;
  }
  // Integer division counts complete boundaries: 48 digits drawn give 2, and a partly drawn one
  // adds nothing.
  int boundariesDrawn() const { return _drawn / 24; }

 private:
  std::deque<std::uint8_t> _digits;
  int _drawn = 0;
};

// Copies by iterator, so NUL and other binary bytes in the text survive.
SupportZipBytes zipOf(const std::string& text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// The whole body, read back in uneven pieces the way a sender would.
std::string drainMultipart(const SupportMultipart& body, std::size_t piece = 7) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    // The offset is what has been collected so far, and a read of 0 bytes is the end of the body.
    // The default piece of 7 makes reads straddle the borders between headers, values and file
    // bytes.
    auto n = body.read(out.size(), buffer);
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

// A valid request whose note is far below its limit, so tests can change one member and leave the
// rest.
SupportUploadRequest sampleRequest() {
  SupportUploadRequest r;
  r.uploadId = "6f1c2a4e-9b7d-4c3e-8a21-0f5e6d7c8b9a";
  r.consentVersion = "2026-01";
  r.note = "it drops";
  r.noteLimit = 1000;
  r.lang = "ro";
  r.os = "linux";
  r.dist = "website";
  r.variant = "linux";
  r.version = "6.2.2";
  r.build = "102";
  r.deviceId = std::string(40, 'c');
  return r;
}

TEST(SupportUploadRequest, FieldsInTheirFixedOrderWithTheNoteCutByCodePoints) {
  auto r = sampleRequest();
  // The comparison is of a sequence, so a field in the wrong place fails just like a wrong value.
  SupportFormFields expected = {
      {"upload_id", r.uploadId},
      {"consent", "1"},
      {"consent_version", "2026-01"},
      {"note", "it drops"},
      {"lang", "ro"},
      {"os", "linux"},
      {"dist", "website"},
      {"variant", "linux"},
      {"version", "6.2.2"},
      {"build", "102"},
      {"device_id", r.deviceId},
  };
  EXPECT_EQ(r.fields(), expected);

  // The limit counts code points, not bytes: a limit of 2 keeps 2 + 4 = 6 bytes here, and a limit
  // of 1 keeps 2. Zero and negative limits both give an empty note.
  struct Case {
    std::string note;
    std::int64_t limit;
    std::string sent;
  } cases[] = {
      // Two-byte, four-byte (outside the BMP) and one-byte code points.
      {"\xC8\x99\xF0\x9F\x98\x80x", 2, "\xC8\x99\xF0\x9F\x98\x80"},
      {"\xC8\x99\xF0\x9F\x98\x80x", 1, "\xC8\x99"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"abc", -4, ""},
  };
  for (const auto& c : cases) {
    r.note = c.note;
    r.noteLimit = c.limit;
    // Index 3 is the note and index 1 the consent. An emptied note must still be sent as a field,
    // or the later ones would move up.
    EXPECT_EQ(r.fields()[3].second, c.sent) << c.limit;
    EXPECT_EQ(r.fields()[1].second, "1");
  }
}

TEST(SupportMultipart, LayoutOfFieldsFilePartAndClose) {
  // With a single boundary scripted, a second draw would throw instead of passing unnoticed.
  BoundaryScript random({"0123456789abcdef01234567"});
  // The file data ends in its own CRLF. The body must add another before the closing boundary, so
  // both appear in the expected text.
  SupportFilePart file{zipOf(std::string("PK\x03\x04zip\r\n", 9)), "application/zip", "package", "diag.zip"};
  auto body = buildSupportMultipart({{"user", "ana"}, {"note", "two\r\nlines"}}, file, random);
  const std::string b = "qb-diag-0123456789abcdef01234567";
  EXPECT_EQ(body.boundary(), b);
  EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=" + b);
  const std::string expected = "--" + b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"user\"\r\n\r\nana\r\n"
                               "--" +
                               b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"note\"\r\n\r\ntwo\r\nlines\r\n"
                               "--" +
                               b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"package\"; filename=\"diag.zip\"\r\n"
                               "Content-Type: application/zip\r\n\r\n" +
                               std::string("PK\x03\x04zip\r\n", 9) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(drainMultipart(body), expected);
  // A buffer larger than the body takes it in one read; the result must not depend on the piece
  // size.
  EXPECT_EQ(drainMultipart(body, 65536), expected);
  EXPECT_EQ(body.size(), expected.size());
  // Reads past the end give nothing; a read from the middle gives the rest.
  std::vector<char> buffer(16);
  EXPECT_EQ(body.read(body.size(), buffer), 0u);
  // Three bytes are left for a buffer of 16, so the count returned is the short one.
  EXPECT_EQ(body.read(expected.size() - 3, buffer), 3u);
}

TEST(SupportMultipart, NamesAreEscapedValuesAreNot) {
  BoundaryScript random({std::string(24, 'a')});
  // The line break in the file name would otherwise start a new header line. CR and LF each become
  // one space, hence two in the result, and a quote becomes %22. The content type is written as
  // given, quotes included.
  SupportFilePart file{zipOf(""), "text/plain; x=\"y\"", "pa\"ck", "di\r\nag\".zip"};
  auto text = drainMultipart(buildSupportMultipart({{"we\"ird\nname", "va\"lue"}}, file, random));
  EXPECT_NE(text.find("name=\"we%22ird name\"\r\n\r\nva\"lue\r\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("name=\"pa%22ck\"; filename=\"di  ag%22.zip\"\r\nContent-Type: text/plain; x=\"y\"\r\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(supportEscapePartName("a\r\n\"b"), "a  %22b");
}

// Each candidate has to be checked against both the field values and the zip. In the double case
// the first boundary is refused by the note, the second by the zip, and the third is kept, which
// makes three draws.
TEST(SupportMultipart, TheBoundaryIsDrawnAgainUntilItOccursNowhere) {
  const std::string first(24, '1'), second(24, '2'), third(24, '3');
  struct Case {
    const char* what;
    SupportFormFields fields;
    std::string zip;
    int draws;
    std::string boundary;
  } cases[] = {
      {"no collision", {{"note", "hi"}}, "zip", 1, "qb-diag-" + first},
      {"in the zip bytes", {{"note", "hi"}}, "..qb-diag-" + first + "..", 2, "qb-diag-" + second},
      {"in a field value", {{"note", "see qb-diag-" + first}}, "zip", 2, "qb-diag-" + second},
      {"in both, one after the other",
       {{"note", "qb-diag-" + first}},
       "qb-diag-" + second,
       3,
       "qb-diag-" + third},
      // Field names are not tested: a name cannot end its part.
      {"in a field name", {{"qb-diag-" + first, "v"}}, "zip", 1, "qb-diag-" + first},
  };
  for (const auto& c : cases) {
    BoundaryScript random({first, second, third});
    SupportFilePart file{zipOf(c.zip), "application/zip", "package", "diag.zip"};
    auto body = buildSupportMultipart(c.fields, file, random);
    EXPECT_EQ(body.boundary(), c.boundary) << c.what;
    EXPECT_EQ(random.boundariesDrawn(), c.draws) << c.what;
    auto text = drainMultipart(body, 4096);
    // The closing line is the boundary plus six characters: two dashes before, two after, and
    // CRLF.
    EXPECT_EQ(text.substr(text.size() - c.boundary.size() - 6), "--" + c.boundary + "--\r\n") << c.what;
  }
}

TEST(SupportMultipart, BoundariesFromTheSecureSourceAreFreshHex) {
  SupportFilePart file{zipOf("zip"), "application/zip", "package", "diag.zip"};
  // Without a third argument the default random source is used, and an empty field list still
  // gives a valid boundary.
  auto a = buildSupportMultipart({}, file).boundary();
  auto b = buildSupportMultipart({}, file).boundary();
  EXPECT_NE(a, b);
  // The prefix takes 8 characters and the hex digits 24. The search for a non-hex character
  // therefore starts at 8, as the prefix itself has some.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.rfind("qb-diag-", 0), 0u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 8), std::string::npos) << a;
}

TEST(SupportMultipart, ContainsAsciiFindsAMatchAnywhere) {
  auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(supportContainsAscii(bytes("xxabc"), "abc"));
  EXPECT_TRUE(supportContainsAscii(bytes("aababc"), "abc"));  // a false start first
  EXPECT_FALSE(supportContainsAscii(bytes("ab"), "abc"));
  EXPECT_FALSE(supportContainsAscii(bytes("abdabc"), "abcd"));
  // The explicit length of 4 keeps the NUL in the string; it counts as an ordinary byte and breaks
  // the match.
  EXPECT_FALSE(supportContainsAscii(bytes(std::string("a\0bc", 4)), "abc"));
}

TEST(SupportUploadReceipt, OnlyAValidReferenceMakesAReceipt) {
  // The accepted references have 4 to 16 characters after the "QB-", while 3 and 17 are refused,
  // as are lowercase letters, inner dashes and leading spaces. The duplicate flag needs a JSON
  // true: the string "true" reads as false and does not spoil the receipt.
  struct Case {
    const char* answer;
    std::optional<std::string> reference;
    bool duplicate;
  } cases[] = {
      {R"({"type":"ok","id":"QB-7K2M9","duplicate":true})", "QB-7K2M9", true},
      {R"({"id":"QB-ABCD"})", "QB-ABCD", false},
      {R"({"id":"QB-0123456789ABCDEF","duplicate":"true"})", "QB-0123456789ABCDEF", false},
      {R"({"id":"QB-ABC"})", std::nullopt, false},
      {R"({"id":"QB-0123456789ABCDEFG"})", std::nullopt, false},
      {R"({"id":"qb-abcd"})", std::nullopt, false},
      {R"({"id":"QB-abcd"})", std::nullopt, false},
      {R"({"id":"QB-AB-CD"})", std::nullopt, false},
      {R"({"id":" QB-ABCD"})", std::nullopt, false},
      {R"({"id":12345})", std::nullopt, false},
      {R"({})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto receipt = SupportUploadReceipt::fromApi(boost::json::parse(c.answer).as_object());
    ASSERT_EQ(receipt.has_value(), c.reference.has_value()) << c.answer;
    // Both sides are empty here, so there is no reference to compare.
    if (!receipt) continue;
    EXPECT_EQ(receipt->reference, *c.reference);
    EXPECT_EQ(receipt->duplicate, c.duplicate) << c.answer;
  }
}

}  // namespace
}  // namespace qb
