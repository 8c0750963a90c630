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

std::string_view name(ErrorClass errorClass) noexcept;
std::optional<ErrorClass> parseErrorClass(std::string_view name) noexcept;

}  // namespace qb
