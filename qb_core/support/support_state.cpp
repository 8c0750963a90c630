/*
 * Scrubs JSON state for a diagnostics package and gathers the journal into one such state.
 * supportSanitizeJson walks a value and lets the two key tests decide what happens to each entry;
 * a publicPrefix text goes through supportNetTag, and equal prefixes share a tag as long as the
 * salt is the same. supportJournalState pages through the reader its caller supplies and returns
 * the entries unscrubbed.
 */
#include "qb_core/support/support_state.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

// Written in lower case because the key is lowered before the comparison. An entry longer than 16
// characters would not match, as longer keys are turned away first.
constexpr std::string_view kIdentityKeys[] = {"accountscope", "proxyhostport", "proxyuser", "proxyhost",
                                              "proxy_host",   "proxy_user",    "user",      "username",
                                              "email",        "password",      "parola"};

// Parts of a key that say its value is a secret.
constexpr std::string_view kSecretKeyWords[] = {"password", "passwd",     "parola",     "secret",
                                                "token",    "apikey",     "api_key",    "credential",
                                                "cookie",   "privatekey", "private_key"};

constexpr std::string_view kMasked = "<omitted>";

}  // namespace

SupportStateAbsent::SupportStateAbsent(SupportMissingReason reason)
    : std::runtime_error("state absent: " + std::string(supportMissingReasonWire(reason))), _reason(reason) {}

SupportNetSalt supportNewNetSalt() {
  SupportNetSalt salt{};
  secureRandom().fill(salt);
  return salt;
}

std::string supportNetTag(std::string_view text, const SupportNetSalt& salt) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC returns null on failure; the length test covers the four digest bytes read below.
  if (!HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length) ||
      length < 4)
    throw std::runtime_error("HMAC-SHA-256 failed");
  // Each byte is widened before its shift, so a high first byte cannot run into an int's sign bit.
  // Bytes 0, 0, 1, 2 give 258, hence "net 258".
  std::uint32_t number = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                         (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return "net " + std::to_string(number);
}

bool supportIsIdentityKey(std::string_view key) {
  if (key.size() > 16) return false;
  std::string lower = lowerAscii(key);
  for (auto identity : kIdentityKeys)
    if (lower == identity) return true;
  return false;
}

// Matches a word anywhere in the key: "authTokenId" is caught by "token".
bool supportIsSecretKey(std::string_view key) {
  std::string lower = lowerAscii(key);
  for (auto word : kSecretKeyWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bj::value supportSanitizeJson(const bj::value& value, const SupportNetSalt& salt) {
  if (const auto* map = value.if_object()) {
    bj::object out;
    out.reserve(map->size());
    for (const auto& entry : *map) {
      std::string key(entry.key());
      // Comes before the secret test, so "password" is dropped whole, while "proxyPassword", which
      // is not on the identity list, keeps its key and gets a masked value.
      if (supportIsIdentityKey(key)) continue;
      const bj::value& v = entry.value();
      if (key == "publicPrefix" && v.is_string()) {
        out[key] = supportNetTag(v.get_string(), salt);
      } else if (supportIsSecretKey(key) && !v.is_bool() && !v.is_null()) {
        // Replaces objects and arrays too, without descending into them.
        out[key] = kMasked;
      } else {
        out[key] = supportSanitizeJson(v, salt);
      }
    }
    return out;
  }
  if (const auto* list = value.if_array()) {
    bj::array out;
    out.reserve(list->size());
    for (const auto& element : *list) out.push_back(supportSanitizeJson(element, salt));
    return out;
  }
  return value;
}

boost::asio::awaitable<SupportStateResult> supportJournalState(SupportJournalReader reader) {
  bj::array entries;
  std::optional<AutoJournalCursor> cursor;
  bool appGroup = false;
  for (int request = 0; request < kSupportJournalMaxPages; ++request) {
    std::optional<SupportJournalPage> answer = co_await reader(cursor);
    if (!answer) {
      // Without a first page there is no journal to report; losing a later page keeps what the
      // earlier ones gave.
      if (request == 0) throw SupportStateAbsent(SupportMissingReason::notRunning);
      break;
    }
    if (answer->fromAppGroup) appGroup = true;
    for (const auto& observation : answer->page.entries) entries.push_back(observation.toMap());
    if (answer->page.entries.empty()) {
      // With no last entry there is no position to go on from. A request without a cursor asks for
      // the first page again, so the loop ends here even if the page says there is more.
      cursor.reset();
    } else {
      const auto& last = answer->page.entries.back();
      cursor = AutoJournalCursor{last.hostEpoch, last.seq};
    }
    if (!answer->page.more || !cursor) break;
  }
  if (entries.empty()) co_return bj::value(nullptr);
  bj::object state;
  state["entries"] = std::move(entries);
  if (appGroup) co_return SupportStateNoted{std::move(state), std::string(kSupportAppGroupJournalNote)};
  co_return bj::value(std::move(state));
}

}  // namespace qb
