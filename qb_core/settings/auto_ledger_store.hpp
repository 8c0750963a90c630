#pragma once

// The Automatic experiment ledger ("autoLedger"). The store is written over
// the ledger's type, which the optimizer side defines; what it needs of it:
//
//   Ledger::fromJson(LedgerInput, clock)  -> a read with `.ledger` and
//                                            `.damaged`
//   ledger.toJson()                       the stored map
//   ledger.clearAccount(scope)            the ledger without that account
//   ledger == other
//
// The clock type is built from whole epoch milliseconds: Clock{wallMs}.

#include <boost/json/value.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/settings/stored_json.hpp"

namespace qb {

// What the ledger reader gets: nothing stored, a text that did not decode
// (the reader reports it as damaged), or the decoded value.
using LedgerInput = std::variant<std::monostate, std::string, boost::json::value>;

// A text no JSON reader accepts, handed over for a stored ledger that did
// not decode.
inline constexpr std::string_view kUndecodableLedger = "\x01 undecodable ledger";

template <class L, class C>
concept StoredLedger = requires(const L& l, const LedgerInput& in, const C& clock, const std::string& scope) {
  { L::fromJson(in, clock).ledger } -> std::convertible_to<L>;
  { L::fromJson(in, clock).damaged } -> std::convertible_to<bool>;
  { l.toJson() } -> std::convertible_to<boost::json::value>;
  { l.clearAccount(scope) } -> std::convertible_to<L>;
  { l == l } -> std::convertible_to<bool>;
};

template <class Ledger, class LedgerClock>
requires StoredLedger<Ledger, LedgerClock>
class AutoLedgerStoreOf {
 public:
  explicit AutoLedgerStoreOf(std::shared_ptr<Preferences> prefs) : _prefs(std::move(prefs)) {}

  // The stored ledger; a damaged one is replaced by the reader's
  // replacement, written back at once (throws PrefsWriteError).
  Ledger load(MillisTime now) {
    LedgerInput input;
    if (const auto text = SafePrefs::stringOrNull(*_prefs, "autoLedger")) {
      if (auto decoded = readStoredJson(*_prefs, "autoLedger")) {
        input = std::move(*decoded);
      } else {
        input = std::string(kUndecodableLedger);
      }
    }
    auto read = Ledger::fromJson(input, LedgerClock{now.time_since_epoch().count()});
    if (read.damaged) save(read.ledger);
    return std::move(read.ledger);
  }

  void save(const Ledger& ledger) { writeStoredJson(*_prefs, "autoLedger", ledger.toJson()); }

  // Forgets one account; writes only when that changed the ledger.
  void clearAccount(const std::string& accountScope, MillisTime now) {
    const Ledger loaded = load(now);
    Ledger cleared = loaded.clearAccount(accountScope);
    if (!(cleared == loaded)) save(cleared);
  }

 private:
  std::shared_ptr<Preferences> _prefs;
};

}  // namespace qb
