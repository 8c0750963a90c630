#pragma once

// Small pieces shared by the SoftEther unit tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "helper/softether/account_spec.hpp"

namespace qb::helper {

// A recorded vpncmd transcript from the test fixtures.
inline std::string fixture(const std::string& name) {
  auto path = std::filesystem::path(QB_SOURCE_DIR) / "helper/tests/fixtures/vpncmd" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A complete account that tests change one field of.
inline AccountSpec baseAccount() {
  AccountSpec account;
  account.host = "203.0.113.7";
  account.port = 443;
  account.hub = "VPN";
  account.username = "alice";
  account.password = "pw";
  account.serverName = "de1.example.net";
  return account;
}

}  // namespace qb::helper
