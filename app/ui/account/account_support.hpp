#pragma once

// What the account pages share, in plain C++: the text of a failed account
// write, the text of a sign-up field the service rejected, the language the
// service is told, and the stored credentials for a write call.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/account/account_write_result.hpp"
#include "qb_core/account/credentials.hpp"

namespace qb {
class CredentialsStore;
}

namespace qb::app {

// White space (ASCII and Unicode blanks) off both ends: names and identifiers
// are sent so, passwords never.
std::string trimmedText(std::string_view text);

// The failures of a write call: every WriteResult member but WriteOk.
using WriteFailure =
    std::variant<WriteRefused, WriteInvalid, WriteRateLimited, WriteServerError, WriteUnreachable>;

// The text for a failed write. A rate limit reads "in an hour" whatever
// retry time the answer gave.
TextKey writeFailureText(const WriteFailure& failure);

template <class T>
std::optional<WriteFailure> writeFailureOf(const WriteResult<T>& result) {
  return std::visit(
      [](const auto& r) -> std::optional<WriteFailure> {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, WriteOk<T>>)
          return std::nullopt;
        else
          return WriteFailure(r);
      },
      result);
}

// The text under a sign-up field for the service's code; codes compare as
// exact texts, and an unknown one asks to check the field.
TextKey registerFieldErrorText(std::string_view code);

// "ro" when the locale's language is Romanian ("mo" counts as "ro"), else
// "en"; the app's texts give the language the user sees.
std::string_view serverLang(std::string_view locale);
inline std::string_view serverLang(const AppLocalizations& texts) { return serverLang(texts.localeName()); }

// The stored credentials, or none; a failing secret store (no Secret
// Service, a locked collection) also gives none.
std::optional<Credentials> loadCredentials(CredentialsStore& store);
// The same on the core thread's loop, which keeps running meanwhile.
boost::asio::awaitable<std::optional<Credentials>> loadCredentialsAsync(CredentialsStore& store);

}  // namespace qb::app
