/*
 * Finds the account a status belongs to and refreshes the session mark on disk.
 * `SessionMarker::mark` puts the cheap checks before the user lookup, then leaves the comparison
 * and the write to `markSession`.
 */
#include "cli/shell/command_base.hpp"

#include "cli/shell/session_mark.hpp"

namespace qb::cli {

Millis nowMs(const CliDeps& deps) { return std::chrono::floor<std::chrono::milliseconds>(deps.now()); }

std::optional<std::string> knownUser(CliDeps& deps) {
  if (auto it = deps.env.find("QB_USER"); it != deps.env.end() && !it->second.empty()) return it->second;
  if (!deps.keyring) return std::nullopt;
  try {
    auto stored = deps.keyring->read("username");
    if (stored && !stored->empty()) return stored;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void markSession(CliDeps& deps, const VpnStatus& status, const std::optional<std::string>& user) {
  if (status.state != VpnState::connected || !user || !status.connectedSince) return;
  auto mark = deps.readState(kSessionMarkFile);
  // `connectedSince` was checked above, so an empty value from the mark cannot pass as a match
  // here.
  if (CliSessionMark::sinceOf(mark, *user) != status.connectedSince) return;
  deps.writeState(kSessionMarkFile, CliSessionMark::encode(nowMs(deps), *user, status.connectedSince));
}

void SessionMarker::mark(const VpnStatus& status) {
  if (status.state != VpnState::connected || !status.connectedSince) return;
  if (!_deps.readState || !_deps.readState(kSessionMarkFile)) return;
  // The outer optional means "looked up", the inner one "found": a lookup that found no user is
  // remembered too and not repeated.
  if (!_user) _user = knownUser(_deps);
  markSession(_deps, status, *_user);
}

}  // namespace qb::cli
