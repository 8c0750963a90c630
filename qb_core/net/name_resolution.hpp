#pragma once

// Host-name look-ups that never block the event loop, and telling a failed
// look-up apart from a failed route (callers report the two differently).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_category.hpp>
#include <exception>
#include <string>
#include <vector>

namespace qb {

// The category of look-up failures: an error's message is the C library's
// text for its getaddrinfo code ("Name or service not known", ...).
const boost::system::error_category& nameResolutionCategory() noexcept;

// Which addresses a look-up asks the system for.
enum class AddressFamily { any, ipv4 };

// The addresses of `host`, in the resolver's order. An address literal
// (an IPv6 one with or without brackets) is its own answer at once, whatever
// `family`; a name is looked up on a short-lived worker thread, for IPv4
// addresses only when `family` is ipv4 (a name with only IPv6 addresses then
// fails to resolve). Throws boost::system::system_error in
// nameResolutionCategory when the look-up fails. The caller bounds the wait:
// cancelling it leaves the worker to finish alone.
boost::asio::awaitable<std::vector<boost::asio::ip::address>> resolveHost(
    std::string host, AddressFamily family = AddressFamily::any);

// True when `error` is a socket error (a system_error) whose message joined
// with its operating-system message says that a host name did not resolve.
bool isNameResolutionFailure(const std::exception& error) noexcept;
bool isNameResolutionFailure(const std::exception_ptr& error) noexcept;

}  // namespace qb
