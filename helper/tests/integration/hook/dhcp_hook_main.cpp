// The DHCP event hook as the helper's entry runs it, for the integration
// tests: udhcpc needs an executable to call, and the test binary has its own
// main. Exits 0 without QB_DHCP_HOOK=1.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/platform/linux/net/dhcp_hook.hpp"

int main(int argc, char** argv) {
  const char* mode = std::getenv("QB_DHCP_HOOK");
  if (!mode || std::string(mode) != "1") return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = qb::helper::runDhcpHook(args, qb::helper::currentEnvironment(), [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  std::fflush(stderr);
  return code;
}
