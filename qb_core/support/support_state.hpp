#pragma once

// The state parts of a diagnostics package: how a state builder answers, and
// the scrubbing every state value gets before the package's redactor sees
// it (identity and secret-looking keys out, public network prefixes turned
// into tags that mean something only inside one package), and the paged
// read of the Automatic journal.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/support/support_package.hpp"

namespace qb {

// A state with a note that travels beside it in the package.
struct SupportStateNoted {
  boost::json::object json;
  std::string note;
};

// A builder's answer: a JSON value (null: nothing to collect) or a noted map.
using SupportStateResult = std::variant<boost::json::value, SupportStateNoted>;
// Called once per collection.
using SupportStateBuilder = std::function<boost::asio::awaitable<SupportStateResult>()>;
// Source id to builder, in the order the collector runs them.
using SupportStateBuilders = std::vector<std::pair<std::string, SupportStateBuilder>>;

// A builder's failure for a known reason.
class SupportStateAbsent : public std::runtime_error {
 public:
  explicit SupportStateAbsent(SupportMissingReason reason);
  SupportMissingReason reason() const noexcept { return _reason; }

 private:
  SupportMissingReason _reason;
};

using SupportNetSalt = std::array<std::uint8_t, 32>;

// 32 bytes from the secure generator; one per collection, never stored.
SupportNetSalt supportNewNetSalt();

// "net " and the first four bytes of HMAC-SHA-256(salt, text) as a decimal
// number.
std::string supportNetTag(std::string_view text, const SupportNetSalt& salt);

// Whether a key names the user, the account or a proxy's address or user:
// the entry is dropped. Letter case does not matter.
bool supportIsIdentityKey(std::string_view key);
// Whether a key looks like it holds a secret (password, token, secret, ...):
// its value is replaced by "<omitted>" unless it is a flag or null.
bool supportIsSecretKey(std::string_view key);

// The value with identity entries dropped, secret-looking values masked and
// every text "publicPrefix" replaced by its tag; maps keep their order.
boost::json::value supportSanitizeJson(const boost::json::value& value, const SupportNetSalt& salt);

// One page of the Automatic journal, and whether it was read from a store
// shared with another build rather than from the running engine.
struct SupportJournalPage {
  AutoJournalPage page;
  bool fromAppGroup = false;
};
// The page after the cursor (none: the first); none when there is none.
using SupportJournalReader = std::function<boost::asio::awaitable<std::optional<SupportJournalPage>>(
    std::optional<AutoJournalCursor>)>;

inline constexpr int kSupportJournalMaxPages = 20;
inline constexpr std::string_view kSupportAppGroupJournalNote =
    "the system extension did not answer: this is the App Group Auto journal, written by another build on "
    "this Mac, not the system extension's journal";

// {"entries": [...]} of at most 20 pages, noted when a page came from the
// App Group; null when there are no entries. Throws SupportStateAbsent
// notRunning when not even the first page can be had.
boost::asio::awaitable<SupportStateResult> supportJournalState(SupportJournalReader reader);

}  // namespace qb
