#pragma once

// The outcomes of the account service's write calls (sign-up, recovery,
// deletion, diagnostics upload). Every outcome, every network failure
// included, is a value; callers tell them apart by kind.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qb_core/account/account_result.hpp"
#include "qb_core/account/support_upload.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

template <class T>
struct WriteOk {
  T value;
};

// The service said no, with its code ("invalid_credentials", ...).
struct WriteRefused {
  std::string error;
  std::optional<std::string> message;
  std::optional<MillisTime> availableAt;
  std::optional<std::string> reason;  // "^[a-z_]{1,32}$"
};

// Field by field: the field's name and the service's error code, in the
// service's order.
struct WriteInvalid {
  std::vector<std::pair<std::string, std::string>> fieldErrors;
  // "WriteInvalid({mail: mail_taken, username: taken})"
  std::string toString() const;
};

struct WriteRateLimited {
  std::optional<std::chrono::seconds> retryAfter;
  std::optional<std::string> limit;  // "day" or "month"
  // "WriteRateLimited(3600s)", "WriteRateLimited(null)"
  std::string toString() const;
};

struct WriteServerError {
  int status = 0;
  std::optional<std::string> error;
  // "WriteServerError(503, null)"
  std::string toString() const;
};

struct WriteUnreachable {
  std::variant<AccountFailure, SupportUploadCancelled> cause;
  // The cause's kind: "timeout", ..., or "SupportUploadCancelled".
  std::string_view causeKind() const noexcept;
  bool cancelled() const noexcept { return std::holds_alternative<SupportUploadCancelled>(cause); }
  // "WriteUnreachable(timeout)"
  std::string toString() const { return "WriteUnreachable(" + std::string(causeKind()) + ")"; }
};

template <class T>
using WriteResult = std::variant<WriteOk<T>, WriteRefused, WriteInvalid, WriteRateLimited, WriteServerError,
                                 WriteUnreachable>;

// The success value of a call that answers nothing beyond success.
using WriteNothing = std::monostate;

struct Registration {
  std::string username;
  std::string toString() const { return "Registration(<set>)"; }
};

struct DeleteRequestResult {
  std::optional<std::chrono::year_month_day> scheduledFor;
  std::optional<bool> mailed;
};

// The detail of the failure line: the cause's kind, the error code or
// "no_error_code", "rate_limited", the refusal's code with " reason=" and
// its reason, or "invalid fields=(a, b)". Never a value or a message.
std::string writeFailureDetail(const WriteRefused& r);
std::string writeFailureDetail(const WriteInvalid& r);
std::string writeFailureDetail(const WriteRateLimited& r);
std::string writeFailureDetail(const WriteServerError& r);
std::string writeFailureDetail(const WriteUnreachable& r);

}  // namespace qb
