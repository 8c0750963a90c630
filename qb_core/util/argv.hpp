#pragma once

// A command's argument vector in one call, for the CommandRunner:
//
//   auto args = argv("link", "set", "dev", device, "mtu", mtu);
//   co_await runner->run(ip, std::move(args), options);
//
// Strings and string views are taken as they are, integers in decimal, and a
// vector of strings is spliced in place. It replaces the braced list that
// g++ 12 rejects inside an expression with co_await; like every argument
// vector, build it in a named variable before the co_await (house rule).

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qb {

namespace detail {

template <class P>
concept ArgvText = std::convertible_to<const P&, std::string_view>;

template <class P>
concept ArgvNumber = std::integral<std::remove_cvref_t<P>> && !std::same_as<std::remove_cvref_t<P>, bool> &&
                     !std::same_as<std::remove_cvref_t<P>, char>;

template <class P>
concept ArgvList = std::same_as<std::remove_cvref_t<P>, std::vector<std::string>>;

template <class P>
void appendArg(std::vector<std::string>& out, P&& part) {
  if constexpr (ArgvList<P>) {
    if constexpr (std::is_rvalue_reference_v<P&&>) {
      for (auto& a : part) out.push_back(std::move(a));
    } else {
      out.insert(out.end(), part.begin(), part.end());
    }
  } else if constexpr (std::same_as<std::remove_cvref_t<P>, std::string>) {
    out.push_back(std::forward<P>(part));
  } else if constexpr (ArgvNumber<P>) {
    out.push_back(std::to_string(part));
  } else {
    static_assert(ArgvText<P>, "argv takes strings, integers and vectors of strings");
    out.emplace_back(std::string_view(part));
  }
}

}  // namespace detail

template <class... P>
std::vector<std::string> argv(P&&... parts) {
  std::vector<std::string> out;
  out.reserve(sizeof...(P));
  (detail::appendArg(out, std::forward<P>(parts)), ...);
  return out;
}

}  // namespace qb
