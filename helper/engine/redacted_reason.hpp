#pragma once

// The log form of an error: its kind without its message, so that no host
// name, address or other detail of the error reaches the helper's log.

#include <exception>
#include <string>

namespace qb::helper {

// "SocketException (os error N)" for a socket error (without the tail when it
// carries no code), "OSError (N)" for an OS error, "timeout" for a time limit,
// else the error type's name; "unknown error" for something not an exception.
std::string redactedReason(const std::exception_ptr& error);

}  // namespace qb::helper
