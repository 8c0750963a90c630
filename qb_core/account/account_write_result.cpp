/*
 * Turns the outcomes of write calls into two kinds of text. The toString forms show an outcome
 * with its values, while the writeFailureDetail overloads give a shorter detail that leaves out a
 * refusal's message and the codes of invalid fields.
 */
#include "qb_core/account/account_write_result.hpp"

namespace qb {

std::string WriteInvalid::toString() const {
  std::string out = "WriteInvalid({";
  for (std::size_t i = 0; i < fieldErrors.size(); ++i) {
    if (i) out += ", ";
    out += fieldErrors[i].first + ": " + fieldErrors[i].second;
  }
  return out + "})";
}

std::string WriteRateLimited::toString() const {
  return "WriteRateLimited(" +
         (retryAfter ? std::to_string(retryAfter->count()) + "s" : std::string("null")) + ")";
}

std::string WriteServerError::toString() const {
  return "WriteServerError(" + std::to_string(status) + ", " + error.value_or("null") + ")";
}

// The cause has just two alternatives, so whatever is not an AccountFailure must be a cancelled
// upload.
std::string_view WriteUnreachable::causeKind() const noexcept {
  if (const auto* failure = std::get_if<AccountFailure>(&cause)) return failure->kindName();
  return SupportUploadCancelled::kName;
}

std::string writeFailureDetail(const WriteRefused& r) {
  return r.reason ? r.error + " reason=" + *r.reason : r.error;
}

// Joins the field names alone: {mail: mail_taken, username: taken} becomes "invalid fields=(mail,
// username)".
std::string writeFailureDetail(const WriteInvalid& r) {
  std::string out = "invalid fields=(";
  for (std::size_t i = 0; i < r.fieldErrors.size(); ++i) {
    if (i) out += ", ";
    out += r.fieldErrors[i].first;
  }
  return out + ")";
}

std::string writeFailureDetail(const WriteRateLimited&) { return "rate_limited"; }

std::string writeFailureDetail(const WriteServerError& r) { return r.error.value_or("no_error_code"); }

std::string writeFailureDetail(const WriteUnreachable& r) { return std::string(r.causeKind()); }

}  // namespace qb
