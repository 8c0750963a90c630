/*
 * Writes and reads the small JSON mark that ties a session to an account. encode stores the times
 * with a hash of the user name; decode and sinceOf both go through one checked read that differs
 * only in the key. A mark that fails a check reads as no mark, so callers handle a single "none"
 * case.
 */
#include "cli/shell/session_mark.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/util/sha256.hpp"

namespace qb::cli {

namespace {

// The account is compared before the time is read, so a mark left by another user gives none even
// when its times are valid.
std::optional<CliSessionMark::Time> field(const std::optional<std::string>& text, const std::string& user,
                                          const char* key) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(*text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& map = value.get_object();
  const auto* schema = map.if_contains("schema");
  // Must match the number encode writes; changing one alone makes every new mark read as none.
  if (!schema || !schema->is_int64() || schema->get_int64() != 2) return std::nullopt;
  const auto* account = map.if_contains("account");
  if (!account || !account->is_string() || account->get_string() != CliSessionMark::accountHash(user))
    return std::nullopt;
  const auto* ms = map.if_contains(key);
  if (!ms || !ms->is_int64()) return std::nullopt;
  auto v = ms->get_int64();
  // The number comes from a file, so it is bounded on both sides before it becomes a time.
  if (v > VpnStatus::kMaxTimeMs || v < -VpnStatus::kMaxTimeMs) return std::nullopt;
  return CliSessionMark::Time(std::chrono::milliseconds(v));
}

}  // namespace

std::string CliSessionMark::accountHash(const std::string& user) {
  std::string input = "quillbarrow/cli-session/v1";
  // Appended on its own because a NUL inside the literal would end the string there. It separates
  // the fixed prefix from the user name.
  input.push_back('\0');
  input += user;
  return sha256Hex(input).substr(0, 16);
}

std::string CliSessionMark::encode(Time seenAt, const std::string& user, std::optional<Time> since) {
  boost::json::object map;
  map["schema"] = 2;
  // The count is in milliseconds because Time is, which is what the reading side assumes.
  map["seenAtMs"] = seenAt.time_since_epoch().count();
  map["account"] = accountHash(user);
  if (since) map["sinceMs"] = since->time_since_epoch().count();
  return boost::json::serialize(map);
}

std::optional<CliSessionMark::Time> CliSessionMark::decode(const std::optional<std::string>& text,
                                                           const std::string& user) {
  return field(text, user, "seenAtMs");
}

std::optional<CliSessionMark::Time> CliSessionMark::sinceOf(const std::optional<std::string>& text,
                                                            const std::string& user) {
  return field(text, user, "sinceMs");
}

}  // namespace qb::cli
