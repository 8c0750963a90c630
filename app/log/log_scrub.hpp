#pragma once

// What the app log does to outside text before it writes it: server names
// become address tags, URL user information goes, and the support
// redactor's fixed patterns and every registered secret are masked.

#include <optional>
#include <string>
#include <string_view>

namespace qb::app {

// The text with URL hosts and the names after "host", "address" or
// "hostname" replaced by their address tags, the whole user information of
// a URL dropped, and secrets, e-mail, IP and MAC addresses masked. Pure
// apart from the registered secrets; never throws on any input.
std::string scrubLogText(std::string_view text) noexcept;

// Registers a secret (a password, a token) with the redactor that
// scrubLogText uses, for the rest of the run: every later scrubbed text
// masks it in each of its written forms. Safe from any thread.
void registerLogSecret(std::optional<std::string_view> secret);
// Registers a known name (the account's user name) the same way.
void registerLogName(std::optional<std::string_view> name);

}  // namespace qb::app
