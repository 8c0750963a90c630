/*
 * Collects the log lines that appeared after a remembered point. mark stores the last log path in
 * sort order and its size; newLines then reads that file from the stored offset and the files
 * sorted after it from their start. This relies on log names that sort by age.
 */
#include "helper/softether/client_log_tail.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "helper/softether/vpncmd.hpp"

namespace qb::helper {

namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
  std::error_code ec;
  // Looks at the entry itself, so a link put in place of a log file gives no size.
  auto status = fs::symlink_status(path, ec);
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// The bytes in [from, to) of the file; fewer when it shrank meanwhile.
std::string readRange(const std::string& path, std::uint64_t from, std::uint64_t to) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return {};
  // Needs `to` not below `from`, or the subtraction wraps; newLines skips such files beforehand.
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

}  // namespace

std::vector<std::string> ClientLogTail::logFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(_directory, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    // Only files the client wrote itself: a link is never followed.
    if (it->symlink_status(typeError).type() != fs::file_type::regular) continue;
    auto path = it->path().string();
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".log") == 0) files.push_back(std::move(path));
  }
  std::sort(files.begin(), files.end());
  return files;
}

void ClientLogTail::mark() {
  auto files = logFiles();
  // Cleared first: with no log file yet there is no mark, and everything written later counts as
  // new.
  _markedPath.reset();
  _markedOffset = 0;
  if (files.empty()) return;
  _markedPath = files.back();
  _markedOffset = regularFileSize(files.back()).value_or(0);
}

std::vector<std::string> ClientLogTail::newLines() const {
  std::vector<std::string> lines;
  bool taken = false;
  for (const auto& path : logFiles()) {
    // Compares by order, not equality, so later files are still read when the marked one has been
    // deleted.
    if (!taken && _markedPath && path < *_markedPath) continue;
    taken = true;
    // Marked at 500 bytes and now 800 long, the file gives its last 300 bytes; a later file gives
    // all of its bytes.
    std::uint64_t from = _markedPath && path == *_markedPath ? _markedOffset : 0;
    auto size = regularFileSize(path);
    // A marked file that shrank to its offset or below gives no lines.
    if (!size || *size <= from) continue;
    const auto bytes = readRange(path, from, *size);
    for (auto line : splitLines(bytes)) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace qb::helper
