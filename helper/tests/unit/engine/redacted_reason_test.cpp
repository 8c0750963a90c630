/*
 * Checks that an exception becomes a short reason fit for a log: its kind and, where there is one,
 * the error number, but none of its text. Network errors, system errors, timeouts, other standard
 * exceptions and unknown throws take different forms.
 */
#include "helper/engine/redacted_reason.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {
namespace {

TEST(RedactedReason, NamesTheKindOfAnErrorAndNeverItsDetails) {
  struct Case {
    std::exception_ptr error;
    std::string want;
  };
  const std::string secret = "vpn.secret.example 203.0.113.9";
  // A Boost error whose code is 0 drops the number. A thrown int and a null pointer both end as
  // "unknown error", so callers need not check for an empty exception_ptr.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused, secret)),
       "SocketException (os error " + std::to_string(int(boost::asio::error::connection_refused)) + ")"},
      {std::make_exception_ptr(boost::system::system_error(boost::system::error_code(), secret)),
       "SocketException"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied), secret)),
       "OSError (" + std::to_string(EACCES) + ")"},
      {std::make_exception_ptr(rt::TimeoutError()), "timeout"},
      {std::make_exception_ptr(std::runtime_error(secret)), "std::runtime_error"},
      {std::make_exception_ptr(std::invalid_argument(secret)), "std::invalid_argument"},
      {std::make_exception_ptr(42), "unknown error"},
      {nullptr, "unknown error"},
  };
  for (const auto& c : cases) {
    const std::string got = redactedReason(c.error);
    EXPECT_EQ(got, c.want);
    // Repeats the promise apart from the exact texts, so a row edited to expect a leaked host or
    // address still fails.
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
    EXPECT_EQ(got.find("203.0.113.9"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace qb::helper
