#pragma once

// Whether the desktop has a tray host: a status-notifier watcher owns its
// name on the session bus. Asked once at the shell's start through
// `dbus-send`, run by the process runner like every system program, so a
// program that hangs is killed and reaped at the time limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "process/command_runner.hpp"

namespace qb::app {

inline constexpr std::chrono::seconds kTrayHostCheckLimit{2};
// A reply to NameHasOwner is a line or two; more than this is no reply of
// dbus-send's, and the tray counts as absent.
inline constexpr std::size_t kTrayHostReplyCap = 64 * 1024;

// True when the reply holds "boolean true".
bool parseNameHasOwner(std::string_view text) noexcept;

// True only when `program` (dbus-send; a path in tests) exits with 0 within
// the limit and its reply, valid UTF-8 under the cap, says the watcher's
// name has an owner. A failure to start, a non-zero exit, the time-out and
// an odd reply all give false; nothing is thrown.
boost::asio::awaitable<bool> linuxTrayHostAvailable(CommandRunner& runner, std::string program = "dbus-send");

}  // namespace qb::app
