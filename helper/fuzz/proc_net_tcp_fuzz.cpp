// The kernel's TCP socket table as text: any bytes must give entries that
// hold what their line said (ports within 16 bits, listening only for state
// 0A), never a crash, and the same entries when fed line by line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/platform/linux/net/proc_net_tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = parseProcNetTcp(text);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (entries.size() > lines) std::abort();
  for (const auto& e : entries) {
    if (e.localPort < 0 || e.localPort > 0xFFFF) std::abort();
    if (e.localAddress.size() != 8 && e.localAddress.size() != 32) std::abort();
    if (e.listening() != (e.state == 0x0A)) std::abort();
  }

  std::size_t again = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    again += parseProcNetTcp(rest.substr(0, end)).size();
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (again != entries.size()) std::abort();

  socketInodeOfLink(text);
  return 0;
}
