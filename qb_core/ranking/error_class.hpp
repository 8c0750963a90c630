#pragma once

// Why a session failed, coarsely: what the tuner and the endpoint memory
// blame. Travels by value name.

#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class ErrorClass { none, route, capacity, auth, account, proxy, internal };

inline constexpr std::string_view kErrorClassNames[] = {"none",    "route", "capacity", "auth",
                                                        "account", "proxy", "internal"};

inline std::string_view name(ErrorClass c) noexcept { return kErrorClassNames[static_cast<int>(c)]; }
// "ErrorClass.route"
inline std::string toString(ErrorClass c) { return "ErrorClass." + std::string(name(c)); }

}  // namespace qb
