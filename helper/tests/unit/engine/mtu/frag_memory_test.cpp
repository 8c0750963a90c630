/*
 * Exercises a memory of which carriers a server reported as trusted with fragments, together with
 * marks that suspend the bets for one network and server. Reports enter through learn, which
 * updates both lists and saves them as JSON through a store; bets answers from the lists, with the
 * stored text loaded on first use. FragBench supplies a store in memory that can be made to fail
 * and a clock the test moves by hand, while the file store's tests use real files. What learn
 * returns and what the store has written are checked apart, since a change can be learnt without
 * being saved.
 */
#include "helper/engine/mtu/frag_memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/sha256.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;

// Times are in milliseconds: an hour is 3'600'000 and the day a mark lasts is 86'400'000.
constexpr std::int64_t kFragMinute = 60'000;
constexpr std::int64_t kFragHour = 60 * kFragMinute;
const std::string kFragServer = "2001:db8::7";
// The form fragNetworkOf gives: interface first, then the gateway.
const std::optional<std::string> kFragNetwork = std::string("eth0|192.0.2.1");

// The store in memory: what was written, and a read that can fail.
class MemoryFragStore : public FragMemoryStore {
 public:
  std::optional<std::string> read() override {
    // Counted before the throw, so a failed read shows in the count and a second attempt would
    // too.
    ++reads;
    if (readError) throw std::runtime_error(*readError);
    return text;
  }
  void write(const std::string& t) override {
    // A failing write leaves the text and the count as they were, so writes counts the saves that
    // went through.
    if (writeError) throw std::runtime_error(*writeError);
    text = t;
    ++writes;
  }
  // No value means that nothing is stored yet, which is not the same as an empty text.
  std::optional<std::string> text;
  std::optional<std::string> readError;
  std::optional<std::string> writeError;
  int reads = 0;
  int writes = 0;
};

// The order of the members matters: memory is built from store and from a clock that reads now
// through this, so both come first. A copied bench would still read the clock of the one it was
// copied from.
struct FragBench {
  std::shared_ptr<MemoryFragStore> store = std::make_shared<MemoryFragStore>();
  std::int64_t now = 1'800'000'000'000;
  FragMemory memory{store, [this] { return now; }};

  // Gives 0 for a server without an entry, so a test that must know whether the entry itself is
  // gone asks bits() instead.
  std::int64_t bitsOf(const std::string& server) {
    for (const auto& [k, v] : memory.bits())
      if (k == FragMemory::serverKey(server)) return v;
    return 0;
  }
  // The value is the time at which the mark ends, not the time it was set.
  std::optional<std::int64_t> markOf(const std::string& network, const std::string& server) {
    for (const auto& [k, v] : memory.untrusted())
      if (k == FragMemory::networkKey(network, server)) return v;
    return std::nullopt;
  }
};

// Negotiated rows with fragment reports: carrier -> report.
QbSizeRows fragRows(std::map<std::string, std::string> reports, std::set<std::string> pending = {}) {
  QbSizeRows rows;
  rows.state = "negotiated";
  rows.fragReport = std::move(reports);
  rows.fragPending = std::move(pending);
  return rows;
}

// Rows without any report, for states that act on a server's bits by themselves.
QbSizeRows stateRows(const std::string& state) {
  QbSizeRows rows;
  rows.state = state;
  return rows;
}

// No carrier passes its df test, so all reports in the rows count; a carrier for which this gives
// true is left out of the learning.
const FragMemory::CarrierTest kNoDf = [](std::string_view) { return false; };

// The label in front keeps server keys and network keys apart, and 32 hex digits are the first 16
// bytes of the digest. Stored entries are found by these keys, so a changed label or length would
// orphan what existing files hold.
TEST(FragMemory, KeysAreTruncatedDigestsOfTheirLabelledTexts) {
  EXPECT_EQ(FragMemory::serverKey("203.0.113.7"), sha256Hex("qb-frag-server|203.0.113.7").substr(0, 32));
  EXPECT_EQ(FragMemory::networkKey("eth0|192.0.2.1", "203.0.113.7"),
            sha256Hex("qb-frag-untrusted|eth0|192.0.2.1|203.0.113.7").substr(0, 32));
  EXPECT_EQ(FragMemory::carrierBit("bulk-dns"), 16);
  // 0 means that the carrier has no bit, so nothing can be remembered for it.
  EXPECT_EQ(FragMemory::carrierBit("tcp"), 0);

  EXPECT_EQ(fragServerOf("203.0.113.7", {"accel"}), "203.0.113.7");
  EXPECT_EQ(fragServerOf("2001:db8::7", {"bulk-udp"}), "2001:db8::7");
  // A server has an identity if it is given as an address and there is at least one carrier to
  // learn about; a host name gives none.
  EXPECT_EQ(fragServerOf("vpn.example.net", {"accel"}), std::nullopt);
  EXPECT_EQ(fragServerOf("203.0.113.7", {}), std::nullopt);
  EXPECT_EQ(fragNetworkOf(PhysicalRoute{"192.0.2.1", "eth0", "192.0.2.10"}), "eth0|192.0.2.1");
  EXPECT_EQ(fragNetworkOf(PhysicalRoute{std::nullopt, "eth0", "192.0.2.10"}), std::nullopt);
  EXPECT_EQ(fragNetworkOf(std::nullopt), std::nullopt);
}

TEST(FragMemory, ServerBitsFollowTheReports) {
  FragBench b;
  // Nothing known yet: a refusal changes nothing and writes nothing.
  EXPECT_FALSE(b.memory.learn(stateRows("refused"), kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.store->writes, 0);

  EXPECT_TRUE(b.memory.learn(
      fragRows(
          {{"accel", "trusted"}, {"bulk-udp", "trusted"}, {"bulk-dns", "trusted"}, {"bulk-icmp", "trusted"}}),
      kNoDf, kFragNetwork, kFragServer));
  // 60 is 4 + 8 + 16 + 32, for accel, bulk-udp, bulk-dns and bulk-icmp in that order.
  EXPECT_EQ(b.bitsOf(kFragServer), 60);
  EXPECT_EQ(b.store->writes, 1);

  // A pending report and a carrier whose df test passes teach nothing.
  const FragMemory::CarrierTest accelPasses = [](std::string_view c) { return c == "accel"; };
  EXPECT_FALSE(
      b.memory.learn(fragRows({{"bulk-udp", "off"}}, {"bulk-udp"}), kNoDf, kFragNetwork, kFragServer));
  EXPECT_FALSE(b.memory.learn(fragRows({{"accel", "off"}}), accelPasses, kFragNetwork, kFragServer));
  EXPECT_EQ(b.bitsOf(kFragServer), 60);

  // "off" for the DNS carrier clears its bit only.
  EXPECT_TRUE(b.memory.learn(fragRows({{"bulk-dns", "off"}}), kNoDf, kFragNetwork, kFragServer));
  // 44 is left, the bits of the other three carriers.
  EXPECT_EQ(b.bitsOf(kFragServer), 60 - 16);

  // Legacy or refused rows clear all four, and the entry goes.
  EXPECT_TRUE(b.memory.learn(stateRows("legacy"), kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.bitsOf(kFragServer), 0);
  EXPECT_TRUE(b.memory.bits().empty());
  // Other states say nothing.
  EXPECT_FALSE(b.memory.learn(stateRows("searching"), kNoDf, kFragNetwork, kFragServer));
  // One save each for the four trusted reports, the cleared DNS bit and the legacy rows; the calls
  // that returned false saved nothing.
  EXPECT_EQ(b.store->writes, 3);
}

// The place in the list is decided by when a server first came in, not by when it last learnt.
// Server 1 learns again after server 64 and still goes when server 65 arrives, while server 2
// stays.
TEST(FragMemory, The65thServerEvictsTheOldestOther) {
  FragBench b;
  const auto trusted = fragRows({{"bulk-udp", "trusted"}});
  // Bits are learnt without a network as well; the network is needed for the marks and for
  // betting.
  ASSERT_TRUE(b.memory.learn(trusted, kNoDf, std::nullopt, "2001:db8::1"));
  for (int i = 2; i <= 64; ++i)
    b.memory.learn(trusted, kNoDf, std::nullopt, "2001:db8::" + std::to_string(i));
  EXPECT_EQ(b.memory.bits().size(), 64u);
  // The oldest entry learns again: it keeps its place (first) and is not evicted for itself.
  b.memory.learn(fragRows({{"bulk-dns", "trusted"}}), kNoDf, std::nullopt, "2001:db8::1");
  EXPECT_EQ(b.memory.bits().front().first, FragMemory::serverKey("2001:db8::1"));
  b.memory.learn(trusted, kNoDf, std::nullopt, "2001:db8::65");
  EXPECT_EQ(b.memory.bits().size(), 64u);
  EXPECT_EQ(b.bitsOf("2001:db8::1"), 0) << "the oldest other entry goes";
  EXPECT_EQ(b.bitsOf("2001:db8::2"), 8);
  EXPECT_EQ(b.bitsOf("2001:db8::65"), 8);
}

TEST(FragMemory, UntrustedMarksLastADayAndAreRenewedOnlyNearTheirEnd) {
  FragBench b;
  const auto untrusted = fragRows({{"bulk-udp", "untrusted"}});
  ASSERT_TRUE(b.memory.learn(untrusted, kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.markOf(*kFragNetwork, kFragServer), b.now + 24 * kFragHour);
  const int written = b.store->writes;

  // Less than 10 minutes later: the mark is fresh, nothing changes.
  b.now += 9 * kFragMinute;
  // 23 h 51 min are left, above the 23 h 50 min below which a mark is renewed. Without this margin
  // each repeated report would cause a save.
  EXPECT_FALSE(b.memory.learn(untrusted, kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.store->writes, written);
  // Past the 10 minutes, with less than 23 h 50 min left: a fresh 24 h mark.
  b.now += 2 * kFragMinute;
  // Eleven minutes after the first mark, 23 h 49 min are left.
  EXPECT_TRUE(b.memory.learn(untrusted, kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.markOf(*kFragNetwork, kFragServer), b.now + 24 * kFragHour);
  EXPECT_EQ(b.store->writes, written + 1);

  // Trusted and untrusted in the same rows: marked again, from now.
  b.now += kFragHour;
  // The untrusted report wins: accel's trust in the same rows does not lift the mark.
  EXPECT_TRUE(b.memory.learn(fragRows({{"accel", "trusted"}, {"bulk-udp", "untrusted"}}), kNoDf, kFragNetwork,
                             kFragServer));
  EXPECT_EQ(b.markOf(*kFragNetwork, kFragServer), b.now + 24 * kFragHour);
  // Trusted alone lifts the mark.
  EXPECT_TRUE(b.memory.learn(fragRows({{"accel", "trusted"}}), kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.markOf(*kFragNetwork, kFragServer), std::nullopt);
}

TEST(FragMemory, BetsNeedTheCarriersBitAKnownNetworkAndNoRunningMark) {
  FragBench b;
  b.memory.learn(fragRows({{"bulk-udp", "trusted"}}), kNoDf, kFragNetwork, kFragServer);
  EXPECT_TRUE(b.memory.bets("bulk-udp", kFragNetwork, kFragServer));
  EXPECT_FALSE(b.memory.bets("bulk-dns", kFragNetwork, kFragServer));
  EXPECT_FALSE(b.memory.bets("tcp", kFragNetwork, kFragServer));
  EXPECT_FALSE(b.memory.bets("bulk-udp", kFragNetwork, "2001:db8::8"));
  // An on-link route has no network identity: never a bet.
  EXPECT_FALSE(b.memory.bets("bulk-udp", std::nullopt, kFragServer));

  // The report sets the mark and leaves the bit alone, which is why the bet returns below without
  // a new trusted report.
  b.memory.learn(fragRows({{"bulk-udp", "untrusted"}}), kNoDf, kFragNetwork, kFragServer);
  EXPECT_FALSE(b.memory.bets("bulk-udp", kFragNetwork, kFragServer));
  // The clock now stands exactly at the mark's end, and a mark at its end no longer runs.
  b.now += 24 * kFragHour;
  EXPECT_TRUE(b.memory.bets("bulk-udp", kFragNetwork, kFragServer)) << "the mark ran out";
  // A mark more than a day ahead (the clock went back) does not count.
  b.now -= 3 * kFragHour;
  // The clock is 3 h before the old mark's end, so this report renews it for 24 h. Two hours
  // further back the end lies 26 h ahead, more than a mark can last.
  b.memory.learn(fragRows({{"bulk-udp", "untrusted"}}), kNoDf, kFragNetwork, kFragServer);
  b.now -= 2 * kFragHour;
  EXPECT_TRUE(b.memory.bets("bulk-udp", kFragNetwork, kFragServer));
}

TEST(FragMemory, LoadingMasksBitsAndSkipsWhatIsNotItsOwn) {
  FragBench b;
  const std::string key = FragMemory::serverKey(kFragServer);
  // 63 has its six lowest bits set; masking with 60 drops 1 and 2, which belong to no carrier. The
  // string "8" is skipped, while 8.0 counts as the whole number 8.
  b.store->text = R"({"v": 1, "bits": {")" + key + R"(": 63, "other": "8", "whole": 8.0},
                      "untrusted": {"n1": 1900000000000, "n2": null}})";
  // The text was set after the memory was built, so it is loaded on first use and not by the
  // constructor.
  EXPECT_TRUE(b.memory.bets("accel", kFragNetwork, kFragServer));
  ASSERT_EQ(b.memory.bits().size(), 2u);
  EXPECT_EQ(b.memory.bits()[0].second, 60);
  EXPECT_EQ(b.memory.bits()[1], (std::pair<std::string, std::int64_t>{"whole", 8}));
  // The null is skipped. The other mark lies more than a day ahead and is loaded all the same;
  // that limit applies when a bet is asked for.
  ASSERT_EQ(b.memory.untrusted().size(), 1u);
  // Read once per run.
  b.memory.bets("accel", kFragNetwork, kFragServer);
  EXPECT_EQ(b.store->reads, 1);

  // Another version, text that is no JSON, an array and an empty text act as an empty memory. They
  // were read without an error, so unlike after a failed read the next save may replace them.
  for (const char* text : {R"({"v": 2, "bits": {"a": 4}})", "not json", "[1]", ""}) {
    SCOPED_TRACE(text);
    FragBench other;
    other.store->text = text;
    EXPECT_FALSE(other.memory.bets("accel", kFragNetwork, "a"));
    EXPECT_TRUE(other.memory.bits().empty());
    // Such a file is replaced by the next change.
    EXPECT_TRUE(other.memory.learn(fragRows({{"accel", "trusted"}}), kNoDf, kFragNetwork, kFragServer));
    EXPECT_EQ(other.store->writes, 1);
  }
}

TEST(FragMemory, AReadThatFailsIsNeverFollowedByASaveInThatRun) {
  // A transient read error must not wipe what the file holds.
  FragBench b;
  b.store->text = R"({"v":1,"bits":{"k":60},"untrusted":{}})";
  b.store->readError = "EIO";
  // The return value speaks of the memory, not of the store: the change is learnt although nothing
  // is written.
  EXPECT_TRUE(b.memory.learn(fragRows({{"accel", "trusted"}}), kNoDf, kFragNetwork, kFragServer));
  EXPECT_TRUE(b.memory.readFailed());
  EXPECT_EQ(b.store->writes, 0);
  EXPECT_EQ(*b.store->text, R"({"v":1,"bits":{"k":60},"untrusted":{}})");
  // It still answers from what it learnt in this run, and does not read again.
  b.store->readError.reset();
  EXPECT_TRUE(b.memory.bets("accel", kFragNetwork, kFragServer));
  // The error is cleared by now and a second read would succeed, so the count of 1 shows that none
  // was tried.
  EXPECT_EQ(b.store->reads, 1);
}

TEST(FragMemory, AFailedSaveKeepsWhatWasLearnt) {
  FragBench b;
  b.store->writeError = "disk full";
  // The write error does not come out of learn, which still reports the change.
  EXPECT_TRUE(b.memory.learn(fragRows({{"accel", "trusted"}}), kNoDf, kFragNetwork, kFragServer));
  EXPECT_TRUE(b.memory.bets("accel", kFragNetwork, kFragServer));
  b.store->writeError.reset();
  EXPECT_TRUE(b.memory.learn(fragRows({{"bulk-udp", "trusted"}}), kNoDf, kFragNetwork, kFragServer));
  EXPECT_EQ(b.store->writes, 1);
  auto doc = bj::parse(*b.store->text).as_object();
  EXPECT_EQ(doc.at("v"), 1);
  // 12 is 4 + 8: a save writes the whole memory, so accel's bit, whose own save failed, reaches
  // the store with this one.
  EXPECT_EQ(doc.at("bits").as_object().at(FragMemory::serverKey(kFragServer)), 12);
}

TEST(FileFragMemoryStore, WritesAPrivateFileInAPrivateDirectoryAndReadsItBack) {
  qb::testing::TempDir dir("qb-frag");
  const std::string path = dir.path() + "/state/sub/frag-memory.json";
  FileFragMemoryStore store(path);
  // A missing file is no error: it reads as no value, so the first save is allowed.
  EXPECT_EQ(store.read(), std::nullopt);
  // Neither state nor state/sub exists yet; the write has to make them.
  store.write(R"({"v":1,"bits":{},"untrusted":{}})");
  EXPECT_EQ(store.read(), R"({"v":1,"bits":{},"untrusted":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes the file type out of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/state/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Through the memory: the file it saves is the one the next run loads.
  {
    // This memory ends with the block, so the file is the one link between it and the next.
    FragMemory memory(std::make_shared<FileFragMemoryStore>(path), [] { return std::int64_t{1000}; });
    memory.learn(fragRows({{"bulk-icmp", "trusted"}}), kNoDf, kFragNetwork, kFragServer);
  }
  FragMemory next(std::make_shared<FileFragMemoryStore>(path), [] { return std::int64_t{2000}; });
  EXPECT_TRUE(next.bets("bulk-icmp", kFragNetwork, kFragServer));
}

TEST(FileFragMemoryStore, WhatCannotBeReadFailsAndALinkIsNotFollowed) {
  qb::testing::TempDir dir("qb-frag");
  const std::string target = dir.path() + "/elsewhere.json";
  std::ofstream(target) << R"({"v":1})";
  const std::string link = dir.path() + "/frag-memory.json";
  // The target is a readable file, so the throw can come from the link alone.
  std::filesystem::create_symlink(target, link);
  EXPECT_THROW(FileFragMemoryStore(link).read(), std::filesystem::filesystem_error);
  std::filesystem::create_directory(dir.path() + "/adir");
  // A path that exists but is no file throws, where a missing one reads as no value.
  EXPECT_THROW(FileFragMemoryStore(dir.path() + "/adir").read(), std::filesystem::filesystem_error);
  // An oversized file is not ours: it reads as empty text.
  const std::string big = dir.path() + "/big.json";
  std::ofstream(big) << std::string(FileFragMemoryStore::kMaxBytes + 1, ' ');
  // An empty text instead of an exception lets the memory treat the file as unusable and replace
  // it; a throw would hold back the saves of that run.
  EXPECT_EQ(FileFragMemoryStore(big).read(), std::string());
}

}  // namespace
}  // namespace qb::helper
