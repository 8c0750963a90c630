// The outcomes' texts, apart from the account client: a program that only
// reports an outcome (qbctl) then links no HTTP or TLS code.
#include "qb_core/account/account_result.hpp"

namespace qb {

namespace {
constexpr std::string_view kFailureKindNames[] = {"timeout", "socket", "http", "tls",
                                                  "syntax",  "format", "other"};
}  // namespace

std::string_view AccountFailure::kindName() const noexcept {
  return kFailureKindNames[static_cast<int>(kind)];
}

std::string AccountFailure::toString() const { return std::string(kindName()) + ": " + message; }

}  // namespace qb
