#pragma once

// A network interface's name as the kernel allows it and as it may reach a
// command line (`ip`, `nft`): 1 to 15 letters, digits, '_', '.' or '-'.

#include <string_view>

namespace qb::helper {

inline bool isPlainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qb::helper
