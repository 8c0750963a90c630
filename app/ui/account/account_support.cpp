/*
 * Translates write failures and the service's field codes into text keys, and loads stored
 * credentials with exceptions turned into none, so that callers handle one empty case.
 */
#include "app/ui/account/account_support.hpp"

#include <exception>
#include <utility>

#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/util/text_trim.hpp"

namespace qb::app {

namespace {

// One overload for each WriteFailure alternative; std::visit needs a match for all of them, so a
// new alternative needs its own here.
struct Visitor {
  TextKey operator()(const WriteRateLimited&) const { return "writeFailureRateLimited"; }
  TextKey operator()(const WriteUnreachable&) const { return "writeFailureUnreachable"; }
  TextKey operator()(const WriteServerError&) const { return "writeFailureUnavailable"; }
  TextKey operator()(const WriteRefused& r) const {
    // A refusal with this code reads the same as a WriteServerError; a code not listed here falls
    // through to the general text.
    if (r.error == "service_unavailable") return "writeFailureUnavailable";
    if (r.error == "invalid_credentials") return "writeFailureCredentials";
    return "writeFailureOther";
  }
  TextKey operator()(const WriteInvalid&) const { return "writeFailureOther"; }
};

}  // namespace

std::string trimmedText(std::string_view text) { return std::string(trimWhitespace(text)); }

TextKey writeFailureText(const WriteFailure& failure) { return std::visit(Visitor{}, failure); }

TextKey registerFieldErrorText(std::string_view code) {
  if (code == "mail_taken") return "fieldErrorMailTaken";
  if (code == "mail_invalid") return "fieldErrorMailInvalid";
  if (code == "username_taken") return "fieldErrorUsernameTaken";
  if (code == "username_invalid") return "fieldErrorUsernameInvalid";
  if (code == "password_too_short") return "fieldErrorPasswordTooShort";
  if (code == "terms_required") return "fieldErrorTermsRequired";
  return "fieldErrorOther";
}

std::string_view serverLang(std::string_view locale) {
  // Comparing the canonical code lets regional forms and aliases be settled in one place.
  return canonicalLanguageCode(locale) == "ro" ? "ro" : "en";
}

std::optional<Credentials> loadCredentials(CredentialsStore& store) {
  try {
    return store.load();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::asio::awaitable<std::optional<Credentials>> loadCredentialsAsync(CredentialsStore& store) {
  try {
    // The co_await must stay inside the try: returning the awaitable unawaited would let a failure
    // surface in the caller, past this catch.
    co_return co_await store.loadAsync();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace qb::app
