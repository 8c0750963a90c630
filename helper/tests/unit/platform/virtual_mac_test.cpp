/*
 * Checks how a virtual MAC address is derived from an install id, made at random and written as
 * text, and how VirtualMacPolicy picks between the two. The policy reads the id through a
 * callback: a usable id gives the derived address, a short or blank one a single random address,
 * and a failing or missing reader none. After noteNoLease() a fresh random address replaces
 * whatever mac() answered before. The fixture's maker counts its calls, so tests can tell when
 * randomness was used.
 */
#include "helper/platform/virtual_mac.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qb::helper {
namespace {

// Derived MACs computed independently: SHA-256 over "qb-mac-v2:" + the id,
// first six bytes, first byte (b & 0xfe) | 0x02.
TEST(VirtualMac, DerivesFromTheInstallIdByteForByte) {
  struct Case {
    std::string id;
    std::string colons;
  } cases[] = {
      {"0123456789abcdef", "be:93:24:d8:89:db"},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "aa:70:43:6f:44:17"},
      {"install-id-of-16", "ae:42:69:8f:4c:12"},
      // 13 characters but 17 UTF-8 bytes: long enough.
      {"\xc3\xbc"
       "n\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9"
       "-id-xx",
       "72:c2:31:8e:47:04"},
  };
  for (const auto& c : cases) {
    auto mac = virtualMac(c.id);
    ASSERT_TRUE(mac.has_value()) << c.id;
    EXPECT_EQ(macColons(*mac), c.colons) << c.id;
  }
  // The limit is 16 bytes: the first id above has exactly 16 and passes, this one stops one short.
  // The blank id below is longer than that, so length alone does not decide.
  EXPECT_EQ(virtualMac("0123456789abcde"), std::nullopt) << "15 bytes";
  EXPECT_EQ(virtualMac("                    "), std::nullopt) << "blank";
  EXPECT_EQ(virtualMac(""), std::nullopt);
}

TEST(VirtualMac, TextForms) {
  Mac mac{0x02, 0x0a, 0xbc, 0xde, 0xf0, 0x01};
  EXPECT_EQ(macColons(mac), "02:0a:bc:de:f0:01");
  EXPECT_EQ(macDashes(mac), "02-0A-BC-DE-F0-01");
  EXPECT_EQ(macHex(mac), "020abcdef001");
}

TEST(VirtualMac, RandomMacsAreLocallyAdministeredUnicast) {
  // The low two bits are forced and the upper six kept: 0xff becomes 0xfe, while 0x00 and 0x01
  // both become 0x02.
  for (int first : {0x00, 0x01, 0x02, 0x03, 0xff, 0xfe}) {
    auto mac = randomVirtualMac(
        [first, i = 0]() mutable { return static_cast<std::uint8_t>(i++ == 0 ? first : 0x5a); });
    EXPECT_EQ(mac[0] & 0x01, 0) << first;
    EXPECT_EQ(mac[0] & 0x02, 0x02) << first;
    EXPECT_EQ(mac[0] & 0xfc, first & 0xfc);
    EXPECT_EQ(mac[5], 0x5a);
  }
  for (int i = 0; i < 20; ++i) {
    auto mac = secureRandomMac();
    EXPECT_EQ(mac[0] & 0x03, 0x02);
  }
}

class VirtualMacPolicyTest : public ::testing::Test {
 protected:
  int randomCalls = 0;
  VirtualMacPolicy::RandomMacMaker maker = [this] {
    ++randomCalls;
    // The call count in the last byte makes successive addresses differ: the first ends in 01, the
    // second in 02.
    return Mac{0x06, 0, 0, 0, 0, static_cast<std::uint8_t>(randomCalls)};
  };
};

TEST_F(VirtualMacPolicyTest, SameIdSameMacAcrossPolicies) {
  VirtualMacPolicy a([] { return std::string("0123456789abcdef"); }, maker);
  VirtualMacPolicy b([] { return std::string("0123456789abcdef"); }, maker);
  VirtualMacPolicy other([] { return std::string("install-id-of-16"); }, maker);
  EXPECT_EQ(a.mac(), b.mac());
  EXPECT_EQ(macColons(*a.mac()), "be:93:24:d8:89:db");
  EXPECT_NE(a.mac(), other.mac());
  EXPECT_EQ(randomCalls, 0);

  auto copy = *a.mac();
  copy[0] = 0xff;  // the caller's copy is its own
  EXPECT_EQ(macColons(*a.mac()), "be:93:24:d8:89:db");
}

TEST_F(VirtualMacPolicyTest, ShortIdGivesOneRandomMacPerPolicy) {
  VirtualMacPolicy p([] { return std::string("0123456789abcde"); }, maker);
  auto first = p.mac();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(p.mac(), first);
  EXPECT_EQ(randomCalls, 1);
  VirtualMacPolicy q([] { return std::string("   "); }, maker);
  EXPECT_NE(q.mac(), first);
}

TEST_F(VirtualMacPolicyTest, FailingOrMissingReaderLeavesTheMacAloneUntilNoLease) {
  int reads = 0;
  VirtualMacPolicy failing(
      [&]() -> std::string {
        ++reads;
        throw std::runtime_error("store failed");
      },
      maker);
  EXPECT_EQ(failing.mac(), std::nullopt);
  EXPECT_EQ(failing.mac(), std::nullopt);
  EXPECT_EQ(reads, 1) << "a failed read is not retried";
  auto fresh = failing.noteNoLease();
  EXPECT_EQ(failing.mac(), fresh);

  VirtualMacPolicy none(nullptr, maker);
  EXPECT_EQ(none.mac(), std::nullopt);

  VirtualMacPolicy derived([] { return std::string("0123456789abcdef"); }, maker);
  // This id derives a valid address, yet the override takes its place in mac() from here on.
  auto override = derived.noteNoLease();
  EXPECT_EQ(derived.mac(), override);
  EXPECT_NE(derived.noteNoLease(), override) << "each session without a lease gets a fresh MAC";
}

}  // namespace
}  // namespace qb::helper
