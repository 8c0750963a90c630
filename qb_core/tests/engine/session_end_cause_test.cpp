/*
 * Checks the words that describe why a session ended and the single log line that carries them.
 * parseSessionEndCause and wireName convert between causes and wire names, sessionEndToken and
 * sessionEndTransportToken turn free text into words without blanks, and sessionEndLogLine joins
 * the results. Because no token can hold a blank, the line can be split at its spaces.
 */
#include "qb_core/engine/session_end_cause.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

TEST(SessionEndCause, EveryWireNameParsesBackToItsValue) {
  // Pins the length of the list, so adding or removing a cause fails here until the count is
  // updated too.
  ASSERT_EQ(std::size(kSessionEndCauses), 19u);
  // Unrecognized text parses to unknown, so any other cause the parser lacks fails this
  // comparison.
  for (auto cause : kSessionEndCauses) EXPECT_EQ(parseSessionEndCause(wireName(cause)), cause) << name(cause);
  EXPECT_EQ(wireName(SessionEndCause::keepaliveTimeout), "keepalive_timeout");
  EXPECT_EQ(toString(SessionEndCause::user), "SessionEndCause.user");
  EXPECT_EQ(toString(SessionEndCause::networkLost), "SessionEndCause.networkLost");
}

TEST(SessionEndCause, ParseTrimsAndLowerCasesWireNamesOnly) {
  struct Case {
    const char* text;
    SessionEndCause want;
  } cases[] = {
      {" Network_Lost ", SessionEndCause::networkLost},
      {"\tTLS_FAILED\n", SessionEndCause::tlsFailed},
      {"networkLost", SessionEndCause::unknown},  // the value name is not a wire name
      {"", SessionEndCause::unknown},
      {"network lost", SessionEndCause::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSessionEndCause(c.text), c.want) << '"' << c.text << '"';
}

// Trims, turns each code unit outside the alphabet into "_", cuts at 64 characters and prints "-"
// when nothing is left. Runs are not merged, which is why an emoji leaves two underscores.
TEST(SessionEndCause, TokenKeepsOnlyTheLineAlphabet) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"   ", "-"},
      {"", "-"},
      {"a b/c", "a_b_c"},
      {"  Peer-1.2:3_x  ", "Peer-1.2:3_x"},  // case kept, blanks around trimmed
      {"caf\xC3\xA9", "caf_"},               // one code unit, one "_"
      {"x\xF0\x9F\x98\x80y", "x__y"},        // beyond the BMP: two code units
      {"a\nb", "a_b"},
      {std::string(100, 'q'), std::string(64, 'q')},
      {std::string(64, 'q'), std::string(64, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionEndToken(c.text), c.want) << '"' << c.text << '"';
}

// Trims and ignores case, then maps known lane words to a short name. Text that is no known word,
// such as "RUDP DNS" with its blank, becomes an ordinary lower-case token.
TEST(SessionEndCause, TransportTokenFoldsTheLaneWords) {
  struct Case {
    std::optional<std::string_view> text;
    std::string want;
  } cases[] = {
      {std::nullopt, "-"},      {"", "-"},           {"  ", "-"},
      {" UDP ", "rudp"},        {"rudp", "rudp"},    {"rudp.udp", "rudp"},
      {"rudp_direct", "rudp"},  {"RUDP.DNS", "dns"}, {"rudp_icmp", "icmp"},
      {"Wss_Cdn", "cdnws"},     {"wss", "cdnws"},    {"tcp", "tcp"},
      {"RUDP DNS", "rudp_dns"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sessionEndTransportToken(c.text), c.want) << c.text.value_or("(none)");
}

// The duration is written as total seconds, so 1 h 2 min 5 s stays 3725s.
TEST(SessionEndCause, LogLineWritesEveryFieldInOrder) {
  using namespace std::chrono_literals;
  // The helper's form: no lane, a peer tag, the transport already folded.
  EXPECT_EQ(sessionEndLogLine(SessionEndCause::networkLost, {.after = 3725s,
                                                             .detail = "keepalive lost",
                                                             .peer = "peer 1a2b3c4d",
                                                             .server = "buc-1",
                                                             .transport = sessionEndTransportToken("udp")}),
            "session end cause=network_lost after=3725s lane=- transport=rudp server=buc-1 peer=1a2b3c4d "
            "detail=keepalive_lost");
  // Blank and missing words print "-".
  EXPECT_EQ(sessionEndLogLine(SessionEndCause::unknown, {.detail = " ", .lane = "", .peer = ""}),
            "session end cause=unknown after=0s lane=- transport=- server=- peer=- detail=-");
}

TEST(SessionEndCause, LogLineTruncatesSecondsAndDropsThePeerPrefix) {
  using namespace std::chrono_literals;
  // The wanted pieces end in a blank so that a longer value cannot match: "after=59s " also proves
  // that 59.999999 s is cut and not rounded to 60. For "peer " nothing remains after the prefix,
  // hence "-".
  struct Case {
    std::chrono::microseconds after;
    std::string_view peer;
    std::string wantAfter;
    std::string wantPeer;
  } cases[] = {
      {59'999'999us, "1a2b3c4d", "after=59s ", "peer=1a2b3c4d "},
      {0us, "peer 1a2b3c4d", "after=0s ", "peer=1a2b3c4d "},
      {1s, "Peer 7", "after=1s ", "peer=Peer_7 "},  // only the lower-case prefix is a tag
      {999'999us, "peer ", "after=0s ", "peer=- "},
  };
  for (const auto& c : cases) {
    std::string line = sessionEndLogLine(SessionEndCause::user, {.after = c.after, .peer = c.peer});
    EXPECT_NE(line.find(c.wantAfter), std::string::npos) << line;
    EXPECT_NE(line.find(c.wantPeer), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qb
