/*
 * Agrees on an AES key with the secret service over the bus, then seals and opens secrets with it.
 * openSession sends our public half, checks the service's half and leaves the derived key in the
 * caller's Session. encrypt and decrypt only read that key, so openSession must have completed
 * first. Failures leave through fail or junk, and owning pointers free the OpenSSL objects.
 */
#include "qb_secret/secret_transfer.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace qb::secret_detail {

namespace {

// The one transfer the store speaks: the secret never crosses the bus in
// the clear.
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

constexpr std::size_t kDhBytes = 128;  // the 1024-bit group's size

// BN_clear_free zeroes a number before freeing it, which matters for the private value and the
// shared secret.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn newBn() {
  Bn n(BN_secure_new());
  if (!n) fail(Kind::failed, "out of memory");
  return n;
}

// OpenSSL reports failure as 0 or as a negative number, so only exactly 1 passes.
void check(int ok, const char* what) {
  if (ok != 1) fail(Kind::failed, what);
}

}  // namespace

void openSession(Bus& bus, Session& session) {
  Bn prime = newBn();
  Bn generator = newBn();
  Bn own = newBn();
  Bn ownPublic = newBn();
  if (!BN_get_rfc2409_prime_1024(prime.get())) fail(Kind::failed, "out of memory");
  check(BN_set_word(generator.get(), 2), "out of memory");
  // A private value in [2, p-2].
  Bn range = newBn();
  check(BN_copy(range.get(), prime.get()) ? 1 : 0, "out of memory");
  // BN_priv_rand_range draws from 0 up to but not including its bound: with p-3 that is 0 to p-4,
  // and adding 2 below gives 2 to p-2.
  check(BN_sub_word(range.get(), 3), "out of memory");
  check(BN_priv_rand_range(own.get(), range.get()), "no random numbers");
  check(BN_add_word(own.get(), 2), "out of memory");
  // Must be set before the first BN_mod_exp: it selects the constant-time exponentiation, so
  // timing does not give away the private exponent, here or for the shared secret.
  BN_set_flags(own.get(), BN_FLG_CONSTTIME);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_secure_new(), &BN_CTX_free);
  if (!context) fail(Kind::failed, "out of memory");
  check(BN_mod_exp(ownPublic.get(), generator.get(), own.get(), prime.get(), context.get()), "key exchange");
  std::array<unsigned char, kDhBytes> ownBytes{};
  if (BN_bn2binpad(ownPublic.get(), ownBytes.data(), kDhBytes) != static_cast<int>(kDhBytes))
    fail(Kind::failed, "key exchange");

  Message reply = bus.call(kServicePath, kServiceInterface, "OpenSession", [&](Out& out) {
    out.string(kAlgorithm);
    Out variant = out.open(DBUS_TYPE_VARIANT, "ay");
    variant.bytes(ownBytes.data(), ownBytes.size());
    out.close(variant);
  });
  In in(reply.get());
  In output = in.enter(DBUS_TYPE_VARIANT);
  const std::vector<unsigned char> theirBytes = output.bytes(kDhBytes);
  // Path and bus are stored before the service's half is judged, so that Session's destructor
  // closes the session even if a later step fails. The bus must outlive the session.
  session.path = in.path();
  session.bus = &bus;
  if (session.path == "/") junk("no session");

  Bn theirs = newBn();
  if (theirBytes.empty() || !BN_bin2bn(theirBytes.data(), static_cast<int>(theirBytes.size()), theirs.get()))
    junk("no public key");
  // 1 < theirs < p-1: anything else would fix the shared secret.
  Bn top = newBn();
  check(BN_copy(top.get(), prime.get()) ? 1 : 0, "out of memory");
  check(BN_sub_word(top.get(), 1), "out of memory");
  // With 1 the shared number is 1 whatever our private value is; with p-1 it can only be 1 or p-1.
  if (BN_cmp(theirs.get(), BN_value_one()) <= 0 || BN_cmp(theirs.get(), top.get()) >= 0)
    junk("a public key out of range");
  Bn shared = newBn();
  check(BN_mod_exp(shared.get(), theirs.get(), own.get(), prime.get(), context.get()), "key exchange");
  std::array<unsigned char, kDhBytes> sharedBytes{};
  // Declared before the bytes are filled, so they are wiped on every way out of the scope.
  struct Wipe {
    std::array<unsigned char, kDhBytes>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{sharedBytes};
  // The padding keeps leading zeros. About one shared number in 256 is shorter than 128 bytes, and
  // without them the two sides would derive different keys.
  if (BN_bn2binpad(shared.get(), sharedBytes.data(), kDhBytes) != static_cast<int>(kDhBytes))
    fail(Kind::failed, "key exchange");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  // Holds the buffer's size going in and the number of bytes derived coming out.
  std::size_t length = session.key.size();
  if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), sharedBytes.data(), static_cast<int>(sharedBytes.size())) != 1 ||
      EVP_PKEY_derive(kdf.get(), session.key.data(), &length) != 1 || length != session.key.size())
    fail(Kind::failed, "key derivation");
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void encrypt(const Session& session, std::string_view plain, std::array<unsigned char, kBlock>& iv,
             std::vector<unsigned char>& sealed) {
  // The bound also keeps the size within the int that OpenSSL takes.
  if (plain.size() > kMaxSecretBytes) fail(Kind::failed, "a value too long");
  check(RAND_bytes(iv.data(), static_cast<int>(iv.size())), "no random numbers");
  Cipher cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes of text get a 36-byte
  // buffer and seal to 32, and an empty text seals to 16.
  sealed.assign(plain.size() + kBlock, 0);
  int written = 0;
  int last = 0;
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, session.key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(cipher.get(), sealed.data(), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), sealed.data() + written, &last) != 1)
    fail(Kind::failed, "encryption");
  sealed.resize(static_cast<std::size_t>(written + last));
}

std::string decrypt(const Session& session, const std::vector<unsigned char>& iv,
                    const std::vector<unsigned char>& sealed) {
  // Padding is always present, so even an empty secret arrives as one whole block; no bytes at all
  // is an error.
  if (iv.size() != kBlock || sealed.empty() || sealed.size() % kBlock != 0)
    junk("a secret of the wrong size");
  Cipher cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(sealed.size() + kBlock, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int last = 0;
  const bool ok =
      cipher &&
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, session.key.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(cipher.get(), out, &written, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), out + written, &last) == 1;
  // A failed final step may already have left decrypted blocks in the buffer, so it is wiped
  // before the error leaves.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    junk("a secret that does not decrypt");
  }
  // Wipe the tail past the text before the string lets it go.
  OPENSSL_cleanse(out + written + last, plain.size() - static_cast<std::size_t>(written + last));
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

}  // namespace qb::secret_detail
