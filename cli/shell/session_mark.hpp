#pragma once

// "cli-session.json": how the client recognises a session that its own
// connect command started for this account. The file holds a hash of the
// user name, never the name itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qb::cli {

inline constexpr const char* kSessionMarkFile = "cli-session.json";
inline constexpr const char* kAutoStateFile = "cli-auto.json";

struct CliSessionMark {
  using Time = std::chrono::sys_time<std::chrono::milliseconds>;

  // {"schema":2,"seenAtMs":..,"account":..,"sinceMs":..} ("sinceMs" left out
  // without a since time).
  static std::string encode(Time seenAt, const std::string& user, std::optional<Time> since);
  // "seenAtMs" / "sinceMs" of a mark written for this user; none for no
  // text, another schema, another account, or anything unreadable.
  static std::optional<Time> decode(const std::optional<std::string>& text, const std::string& user);
  static std::optional<Time> sinceOf(const std::optional<std::string>& text, const std::string& user);
  // The first 16 hex digits of SHA-256("quillbarrow/cli-session/v1" NUL user).
  static std::string accountHash(const std::string& user);
};

}  // namespace qb::cli
