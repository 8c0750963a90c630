#pragma once

// Reads what the VPN client wrote to its own log since a mark: the reason a
// connection setting failed is only ever written there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::helper {

class ClientLogTail {
 public:
  // `directory`: the VPN client directory + "/client_log".
  explicit ClientLogTail(std::string directory) : _directory(std::move(directory)) {}

  const std::string& directory() const noexcept { return _directory; }
  const std::optional<std::string>& markedPath() const noexcept { return _markedPath; }
  std::uint64_t markedOffset() const noexcept { return _markedOffset; }

  // Remembers the end of the newest log file; later reads start there.
  void mark();
  // Every line written since the last mark (all of them without one). The
  // mark does not move. Never throws: an unreadable file or directory gives
  // fewer lines.
  std::vector<std::string> newLines() const;

  // The regular files directly in the directory whose path ends in ".log",
  // sorted by path; none when the directory does not exist.
  std::vector<std::string> logFiles() const;

 private:
  std::string _directory;
  std::optional<std::string> _markedPath;
  std::uint64_t _markedOffset = 0;
};

}  // namespace qb::helper
