#pragma once

// The text of an error for a log line or a message: "<what failed>: " +
// errorText(error). One rule for every caller, so the same failure reads the
// same wherever it is logged.

#include <exception>
#include <string>

namespace qb::rt {

// - no error: "no error"
// - a Boost system error: its own prefix, if it was given one, then ": " and
//   the code's message ("Connection refused"); Boost's what() would add the
//   category, the number and a source location
// - any other std::exception: what()
// - anything else: "unknown error"
std::string errorText(const std::exception_ptr& error);
std::string errorText(const std::exception& error);

// Whether the error only says that an operation was cancelled (an Asio
// operation_aborted, OperationCancelled): the end of a wait someone asked
// for, not a failure to report.
bool isCancellation(const std::exception_ptr& error);

}  // namespace qb::rt
