#include "qb_core/util/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace qb {
namespace {

// libcrypto's digest of the same bytes, as the reference.
std::string referenceSha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) return "EVP failed";
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sha256Hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
}

// Every length across the block and padding boundaries (55/56 bytes: the
// length fits the last block or needs one more; 64: a whole block), with a
// NUL and bytes above 0x7f among the input.
TEST(Sha256, EveryLengthUpToThreeBlocksMatchesLibcrypto) {
  std::string input;
  for (int n = 0; n <= 200; ++n) {
    EXPECT_EQ(sha256Hex(input), referenceSha256(input)) << "length " << n;
    input.push_back(static_cast<char>((n * 37) & 0xff));
  }
}

}  // namespace
}  // namespace qb
