#pragma once

// A certificate authority made for one test, and a server certificate it
// signed for "localhost" and 127.0.0.1 (made with the openssl program).

#include <string>
#include <vector>

#include "qb_core/testing/temp_dir.hpp"

namespace qb::testing {

class TestCa {
 public:
  TestCa();
  // The server certificate also carries these DNS names (letters, digits,
  // dots and dashes only).
  explicit TestCa(const std::vector<std::string>& extraDnsNames);
  const std::string& caPem() const { return _caPem; }
  const std::string& serverCertFile() const { return _serverCert; }
  const std::string& serverKeyFile() const { return _serverKey; }

 private:
  TempDir _dir{"qb-test-ca"};
  std::string _caPem;
  std::string _serverCert;
  std::string _serverKey;
};

}  // namespace qb::testing
