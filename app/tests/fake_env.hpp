#pragma once

// A process environment for a test: getenv over a map, which must outlive
// the function.

#include <functional>
#include <map>
#include <string>

namespace qb::app::fake {

inline std::function<const char*(const char*)> envFrom(const std::map<std::string, std::string>& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

}  // namespace qb::app::fake
