#pragma once

// A real tinyproxy on a loopback port for the length of a test, with Basic
// authentication and the CONNECT ports the test allows.

#include <sys/types.h>

#include <string>
#include <vector>

#include "qb_core/testing/temp_dir.hpp"

namespace qb::testing {

struct TinyproxyOptions {
  std::string user;  // Basic authentication when not empty
  std::string password;
  std::vector<int> connectPorts;  // every port when empty
};

class Tinyproxy {
 public:
  static bool available();
  explicit Tinyproxy(const TinyproxyOptions& options);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  int port() const { return _port; }

 private:
  TempDir _dir{"qb-tinyproxy"};
  int _port = 0;
  pid_t _pid = -1;
};

}  // namespace qb::testing
