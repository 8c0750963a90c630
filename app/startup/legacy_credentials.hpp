#pragma once

// The files in which older releases kept the login in clear text, and their
// removal at start-up.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qb_core/util/app_log.hpp"

namespace qb::app {

// "$XDG_CONFIG_HOME" (when set and not empty), then "$HOME/.config" (when
// HOME is set; an empty one gives "/.config"); in each,
// "Quillbarrow VPN/quillbarrow.json" and "quillbarrowvpn/quillbarrow.json".
std::vector<std::string> legacyCredentialPaths(const std::function<const char*(const char*)>& getenvFn);

// A legacy file is a few hundred bytes; anything larger is not one.
inline constexpr std::int64_t kMaxLegacyFileBytes = 1 << 20;

// Removes each candidate that holds the "password" key: overwrites every
// byte with zeros, syncs and deletes it. Only a regular file of this user
// with one link and at most kMaxLegacyFileBytes is read; a link, a folder,
// a FIFO or anything else is left alone and logged once. Never throws; gives
// the removed paths.
std::vector<std::string> removeLegacyCredentials(const std::vector<std::string>& candidates, AppLog& log);

}  // namespace qb::app
