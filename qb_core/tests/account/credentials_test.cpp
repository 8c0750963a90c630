#include "qb_core/account/credentials.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

namespace qb {
namespace {

TEST(Credentials, ACopyWipesItsPasswordWhenItGoes) {
  // A password short enough to live inside the object, so its bytes can be
  // looked at after the copy went; the text form shows neither value.
  constexpr std::string_view kPassword = "pw-9z7y";
  alignas(Credentials) unsigned char storage[sizeof(Credentials)];
  const Credentials original{"user@example.com", std::string(kPassword)};
  EXPECT_EQ(original.toString(), "Credentials(<set>)");
  auto* copy = new (storage) Credentials(original);
  ASSERT_EQ(copy->password, kPassword);
  copy->~Credentials();
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(bytes.find(kPassword), std::string_view::npos);
  EXPECT_EQ(original.password, kPassword);
}

}  // namespace
}  // namespace qb
