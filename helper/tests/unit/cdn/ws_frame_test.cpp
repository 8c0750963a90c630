/*
 * Checks the WebSocket byte layer: frames are built with wsEncode, wsMask and wsDataFrames and
 * compared byte by byte, while hand-written node bytes go through WsFrameParser, which must give
 * the same frames however the stream is cut. The two directions differ, since frames to the node
 * carry a mask key and frames from the node must not. The upgrade tests pin the request text, its
 * input limits and the accept value. Everything runs in memory, with no sockets or shared state
 * between tests.
 */
#include "helper/cdn/ws_frame.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qb_core/util/base64.hpp"

namespace qb::helper {
namespace {

WsBytes bytesOf(std::initializer_list<int> v) {
  WsBytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A node frame header with a 64-bit length.
WsBytes head64(int opcode, std::uint64_t len) {
  // 0x80 is the FIN bit and 127 announces an eight-byte length; the mask bit stays clear, as a
  // node's frames need. For example, head64(2, 65536) gives 82 7F 00 00 00 00 00 01 00 00. No
  // payload follows, so a parser that accepts the length goes on waiting.
  WsBytes out{static_cast<std::uint8_t>(0x80 | opcode), 127};
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  return out;
}

TEST(WsEncode, HeaderSizesAreMinimalAndTheMaskIsApplied) {
  struct Case {
    std::size_t n;
    std::size_t header;
  };
  // The sizes sit on both sides of each length form: 125 is the last that fits the second byte,
  // 126 to 65535 take two extra bytes, and 65536 is the first to need eight.
  for (auto c : std::vector<Case>{{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {16384, 4}}) {
    WsBytes payload(c.n);
    for (std::size_t i = 0; i < c.n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    WsBytes f = wsEncode(wsop::kBinary, payload);
    // The four key bytes stand between header and payload. This has to be an ASSERT, because the
    // checks below index into the frame and would run past its end if it were short.
    ASSERT_EQ(f.size(), c.header + 4 + c.n) << c.n;
    EXPECT_EQ(f[0], 0x82);
    EXPECT_TRUE(f[1] & 0x80) << "mask bit";
    if (c.header == 2) {
      EXPECT_EQ(f[1], 0x80 + c.n);
    }
    if (c.header == 4) {
      // 0xFE is the mask bit plus 126, the marker for a 16-bit length, which follows high byte
      // first: 16384 is 40 00.
      EXPECT_EQ(f[1], 0xFE);
      EXPECT_EQ((f[2] << 8) | f[3], static_cast<int>(c.n));
    }
    if (c.header == 10) {
      EXPECT_EQ(f[1], 0xFF);
      // Only the low four of the eight length bytes can be non-zero here; 65536 puts 00 01 00 00
      // in f[6] to f[9].
      for (int i = 2; i < 6; ++i) EXPECT_EQ(f[i], 0);
      EXPECT_EQ((std::size_t{f[6]} << 24) | (f[7] << 16) | (f[8] << 8) | f[9], c.n);
    }
    const std::uint8_t* key = f.data() + c.header;
    // XOR with the same key undoes the mask. The key index counts from the first payload byte, not
    // from the start of the frame.
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(f[c.header + 4 + i] ^ key[i % 4], payload[i]) << i;
  }
}

TEST(WsEncode, EveryFrameHasAFreshKey) {
  WsBytes payload(32, 0);
  std::set<std::vector<std::uint8_t>> keys;
  // Past the first refill of the buffered keys.
  for (int i = 0; i < 300; ++i) {
    WsBytes f = wsEncode(wsop::kBinary, payload);
    // A 32-byte payload has a two-byte header, so the key is at bytes 2 to 5. The set drops
    // duplicates, which makes its final size the number of distinct keys.
    keys.insert(WsBytes(f.begin() + 2, f.begin() + 6));
  }
  // 300 draws of 32 random bits (a repeat by chance about once in 100,000
  // runs): a repeat would mean the key is not fresh.
  EXPECT_EQ(keys.size(), 300u);
}

TEST(WsEncode, WordWiseMaskMatchesByteWiseAtEveryOffset) {
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (std::size_t phase = 0; phase < 4; ++phase) {
    // Lengths just below, at and just above eight bytes, and longer ones with a remainder, cover
    // both whole words and leftover bytes.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 100u}) {
      WsBytes data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
      WsBytes expect = data;
      for (std::size_t i = 0; i < n; ++i) expect[i] ^= key[(i + phase) % 4];
      // wsMask works in place, and the phase says which key byte meets the first data byte: with
      // phase 3 the data meets 0x78, then 0x12, 0x34, 0x56. This lets a payload be masked in
      // pieces.
      wsMask(data, key, phase);
      EXPECT_EQ(data, expect) << phase << " " << n;
    }
  }
}

TEST(WsDataFrames, CutsAt16KiB) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  };
  // No bytes give no frame at all, not an empty one, and an exact multiple leaves no empty frame
  // at the end: 32768 gives two frames, 16385 gives 16384 and 1.
  for (const auto& c :
       std::vector<Case>{{0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {32768, {16384, 16384}}}) {
    auto frames = wsDataFrames(WsBytes(c.n, 0xAB));
    ASSERT_EQ(frames.size(), c.sizes.size()) << c.n;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i][0], 0x82);
      // A piece is at most 16384 bytes, so the ten-byte header cannot occur; a full piece makes a
      // frame of 4 + 4 + 16384 = 16392 bytes.
      std::size_t header = c.sizes[i] <= 125 ? 2 : 4;
      EXPECT_EQ(frames[i].size(), header + 4 + c.sizes[i]);
    }
  }
}

TEST(WsFrameParser, ByteAtATimeGivesTheSameFramesAsAllAtOnce) {
  WsBytes stream;
  auto append = [&](const WsBytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  append(bytesOf({0x82, 3, 'a', 'b', 'c'}));
  append(bytesOf({0x89, 0}));
  WsBytes big(70000, 0x5A);
  // 70000 is above 65535, so the 64-bit form is the shortest one allowed and the parser must not
  // refuse it.
  append(head64(2, big.size()));
  append(big);
  WsBytes mid(300, 1);
  // A continuation frame without FIN, of length 1 * 256 + 44 = 300. No message is open at this
  // point, yet the frame is expected to come out: the parser reports frames one by one and leaves
  // their sequence to its user.
  append(bytesOf({0x00, 126, 1, 44}));
  append(mid);
  append(bytesOf({0x88, 2, 0x03, 0xE9}));

  WsFrameParser whole;
  auto all = whole.add(stream);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].payload, bytesOf({'a', 'b', 'c'}));
  EXPECT_EQ(all[1].opcode, wsop::kPing);
  EXPECT_EQ(all[2].payload.size(), 70000u);
  EXPECT_EQ(all[3].opcode, wsop::kContinuation);
  EXPECT_EQ(all[4].opcode, wsop::kClose);

  WsFrameParser single;
  std::vector<WsFrame> one;
  for (auto b : stream) {
    // The span points at b, which is gone after this turn of the loop, so the payloads can only
    // match if the parser copies the bytes it still needs.
    for (auto& f : single.add(std::span<const std::uint8_t>(&b, 1))) one.push_back(std::move(f));
  }
  ASSERT_EQ(one.size(), all.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].opcode, all[i].opcode);
    EXPECT_EQ(one[i].payload, all[i].payload);
  }
}

TEST(WsFrameParser, IncompletePayloadWaits) {
  WsFrameParser p;
  EXPECT_TRUE(p.add(bytesOf({0x82, 5, 1, 2})).empty());
  EXPECT_TRUE(p.add(bytesOf({3, 4})).empty());
  // This chunk ends one frame and starts the next. The finished frame comes out at once, and the
  // single 0x82 stays buffered.
  auto f = p.add(bytesOf({5, 0x82}));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, bytesOf({1, 2, 3, 4, 5}));
  EXPECT_EQ(p.buffered(), 1u);
}

TEST(WsFrameParser, Refusals) {
  struct Case {
    const char* name;
    WsBytes bytes;
    const char* message;  // nullptr: accepted or waiting
  };
  WsBytes big16 = bytesOf({0x82, 126, 0, 125});
  // Some rows fix the order of the checks: 0x92 0x80 has both an RSV bit and the mask bit, and RSV
  // is reported. Rows built by head64 hold a header only, so they show that the length is judged
  // before any payload arrives, with 1048576 the largest accepted. A ping of 126 bytes has a
  // minimal length but exceeds the 125 allowed for control frames.
  std::vector<Case> cases{
      {"rsv1", bytesOf({0xC2, 0}), "RSV bits set"},
      {"rsv before mask", bytesOf({0x92, 0x80}), "RSV bits set"},
      {"masked", bytesOf({0x82, 0x81, 0, 0, 0, 0, 'x'}), "masked frame from node"},
      {"opcode 3", bytesOf({0x83, 0}), "reserved opcode 3"},
      {"opcode 11", bytesOf({0x8B, 0}), "reserved opcode 11"},
      {"16-bit 125", big16, "non-minimal length"},
      {"64-bit 65535", head64(2, 65535), "non-minimal length"},
      {"64-bit 65536", head64(2, 65536), nullptr},
      {"64-bit 1 MiB", head64(2, 1048576), nullptr},
      {"64-bit 1 MiB + 1", head64(2, 1048577), "frame too large"},
      {"64-bit 2^32", head64(2, std::uint64_t{1} << 32), "frame too large"},
      {"64-bit top byte", head64(2, std::uint64_t{1} << 63), "frame too large"},
      {"ping 126", bytesOf({0x89, 126, 0, 126}), "bad control frame"},
      {"ping no fin", bytesOf({0x09, 0}), "bad control frame"},
      {"close no fin", bytesOf({0x08, 0}), "bad control frame"},
      {"close 1 byte", bytesOf({0x88, 1, 3}), "close frame with a 1-byte payload"},
      {"close 0", bytesOf({0x88, 0}), nullptr},
      {"close 2", bytesOf({0x88, 2, 3, 0xE8}), nullptr},
      {"close 3", bytesOf({0x88, 3, 3, 0xE8, 'x'}), nullptr},
      {"text", bytesOf({0x81, 1, 'x'}), nullptr},
      {"pong 125",
       [] {
         WsBytes b{0x8A, 125};
         b.resize(127, 0);
         return b;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    // A fresh parser for each row keeps bytes left waiting by one case out of the next.
    WsFrameParser p;
    if (c.message) {
      try {
        p.add(c.bytes);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const WsProtocolError& e) {
        EXPECT_EQ(e.message(), c.message) << c.name;
        EXPECT_EQ(std::string(e.what()), std::string("WsProtocolError(") + c.message + ")") << c.name;
      }
    } else {
      EXPECT_NO_THROW(p.add(c.bytes)) << c.name;
    }
  }
}

TEST(WsFrameParser, HugeLengthIsRefusedWhileItIsRead) {
  // The value passes 4 MiB at its seventh byte (16 MiB so far): refused
  // there, whatever the last byte says.
  WsFrameParser p;
  WsBytes b = bytesOf({0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 0});
  try {
    p.add(b);
    FAIL();
  } catch (const WsProtocolError& e) {
    EXPECT_EQ(e.message(), "frame too large");
  }
}

TEST(WsUpgrade, RequestLinesInOrder) {
  std::string r =
      wsUpgradeRequest("cdn.example.net", "dGhlIHNhbXBsZSBub25jZQ==", "/ws/lane?x=1", 8443, "tok.en+/=");
  // Comparing the whole text pins the order and spelling of the headers as well as their values.
  // The port appears in Host but not in Origin.
  const std::string expected =
      "GET /ws/lane?x=1 HTTP/1.1\r\n"
      "Host: cdn.example.net:8443\r\n"
      "Connection: Upgrade\r\n"
      "Pragma: no-cache\r\n"
      "Cache-Control: no-cache\r\n"
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/155.0.0.0 Safari/537.36\r\n"
      "Upgrade: websocket\r\n"
      "Origin: https://cdn.example.net\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "X-Auth-Token: tok.en+/=\r\n"
      "\r\n";
  EXPECT_EQ(r, expected);
}

TEST(WsUpgrade, HostPortAndTokenLines) {
  auto countLines = [](const std::string& r) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = r.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    return n - 1;  // the empty closing line
  };
  for (int port : {443, 80}) {
    // Both 443 and 80 are left out of Host, whatever the scheme; another port such as 8443 is
    // written.
    auto r = wsUpgradeRequest("a.b", "k", "/", port, std::nullopt);
    EXPECT_NE(r.find("\r\nHost: a.b\r\n"), std::string::npos) << port;
    EXPECT_EQ(countLines(r), 12u);
  }
  // An empty token counts as no token: the header is dropped, so the count stays at 12 rather than
  // 13.
  auto r = wsUpgradeRequest("a.b", "k", "/", 8443, "");
  EXPECT_NE(r.find("\r\nHost: a.b:8443\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nOrigin: https://a.b\r\n"), std::string::npos);
  EXPECT_EQ(countLines(r), 12u);
  EXPECT_EQ(countLines(wsUpgradeRequest("a.b", "k", "/", 443, "t")), 13u);
}

TEST(WsUpgrade, BadInputsAreRefusedBeforeAnythingIsBuilt) {
  struct Case {
    std::string host, path;
    std::optional<std::string> token;
    const char* message;
  };
  // The long rows are one past each limit: 254 host characters, 513 path characters with the
  // slash, 513 token characters. A line break in a path or token would end its line early and let
  // the rest pass as a new header.
  std::vector<Case> cases{
      {".a.b", "/", {}, "invalid host"},
      {"a.b.", "/", {}, "invalid host"},
      {"-a.b", "/", {}, "invalid host"},
      {"a.b-", "/", {}, "invalid host"},
      {"", "/", {}, "invalid host"},
      {std::string(254, 'a'), "/", {}, "invalid host"},
      {"a_b", "/", {}, "invalid host"},
      {"a.b", "/a b", {}, "invalid path"},
      {"a.b", "/a#b", {}, "invalid path"},
      {"a.b", "a", {}, "invalid path"},
      {"a.b", "/" + std::string(512, 'p'), {}, "invalid path"},
      {"a.b", "/\r\nX: y", {}, "invalid path"},
      {"a.b", "/", std::string(513, 't'), "invalid token"},
      {"a.b", "/", std::string("a\r\nb"), "invalid token"},
      {"a.b", "/", std::string("a b"), "invalid token"},
  };
  for (const auto& c : cases) {
    try {
      wsUpgradeRequest(c.host, "k", c.path, 443, c.token);
      ADD_FAILURE() << c.host << " " << c.path;
    } catch (const WsFormatError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.host << " " << c.path;
    }
  }
  // The same three inputs at exactly their limits, 253, 512 and 512, are accepted together.
  EXPECT_NO_THROW(
      wsUpgradeRequest(std::string(253, 'a'), "k", "/" + std::string(511, 'p'), 443, std::string(512, 't')));
}

TEST(WsUpgrade, KeyAndAccept) {
  // The example of the WebSocket standard.
  EXPECT_EQ(wsAcceptOf("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto k1 = wsNewKey();
  auto k2 = wsNewKey();
  // Sixteen bytes in base64 make 24 characters, the last two being padding.
  EXPECT_EQ(k1.size(), 24u);
  EXPECT_EQ(k1.substr(22), "==");
  EXPECT_NE(k1, k2);
  auto d = sha1(WsBytes{'a', 'b', 'c'});
  EXPECT_EQ(base64Encode(d), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(WsHeadEnd, FindsTheFirstBlankLine) {
  auto find = [](std::string s) { return findHeadEnd(WsBytes(s.begin(), s.end())); };
  EXPECT_EQ(find("a\r\n\r\nb\r\n\r\n"), 1u);
  EXPECT_EQ(find("\r\n\r\n"), 0u);
  EXPECT_FALSE(find("a\r\n\r"));
  EXPECT_FALSE(find("\r\r\n\n"));
  // The first \r matches and the second does not continue it. The search has to try again from
  // that second \r, or it would miss the match at offset 1.
  EXPECT_EQ(find("\r\r\n\r\n"), 1u);
}

}  // namespace
}  // namespace qb::helper
