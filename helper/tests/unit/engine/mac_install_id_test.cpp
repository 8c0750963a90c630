/*
 * Checks that the install id read from a secret file is 64 hex digits, stays the same from read to
 * read, and is not made up when the file cannot be created.
 */
#include "helper/engine/mac_install_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

TEST(MacInstallId, TheStoresBytesAsLowerCaseHexMadeOnFirstUseAndReadAgainAfter) {
  qb::testing::TempDir tmp{"qb-mac-id"};
  const auto path = (std::filesystem::path(tmp.path()) / "mac-install-id").string();
  auto reader = macInstallIdReader(std::make_shared<FileInstallSecretStore>(path));
  const std::string id = reader();
  // Two hex digits a byte: 64 digits stand for 32 bytes.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(reader(), id);
  // A new reader over the same file: the same id.
  EXPECT_EQ(macInstallIdReader(std::make_shared<FileInstallSecretStore>(path))(), id);
}

TEST(MacInstallId, AStoreThatCannotBeMadeThrows) {
  qb::testing::TempDir tmp{"qb-mac-id"};
  // A regular file stands where a directory is needed, which fails for root too; permission bits
  // would not stop root.
  std::ofstream(std::filesystem::path(tmp.path()) / "file") << "x";
  auto reader = macInstallIdReader(std::make_shared<FileInstallSecretStore>(
      (std::filesystem::path(tmp.path()) / "file" / "mac-install-id").string()));
  // The throw comes from the call: building the reader above does not touch the store's path in a
  // way that fails.
  EXPECT_ANY_THROW(reader());
}

}  // namespace
}  // namespace qb::helper
