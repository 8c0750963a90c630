#pragma once

// What the account clients (the read calls and the write calls) share in
// reading an exchange: a failed exchange as a failure value, and the answer
// body as JSON.

#include <boost/json/value.hpp>
#include <exception>
#include <string>
#include <variant>

#include "qb_core/account/account_result.hpp"

namespace qb {

// "HTTP 503" for a status the call did not expect.
AccountFailure httpStatusFailure(int status);

// The exception a client's exchange ended with, by kind. `error` must hold
// an exception.
AccountFailure exchangeFailure(const std::exception_ptr& error);

// The answer body as JSON, or the syntax error.
std::variant<boost::json::value, AccountFailure> decodeAnswer(const std::string& body);

}  // namespace qb
