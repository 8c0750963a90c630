#pragma once

// Why a session failed, coarsely: what the tuner and the endpoint memory
// blame. Travels by value name.

#include <optional>
#include <string_view>

namespace qb {

enum class ErrorClass { none, route, capacity, auth, account, proxy, internal };

inline constexpr std::string_view kErrorClassNames[] = {"none",    "route", "capacity", "auth",
                                                        "account", "proxy", "internal"};

inline std::string_view name(ErrorClass c) noexcept { return kErrorClassNames[static_cast<int>(c)]; }

}  // namespace qb
