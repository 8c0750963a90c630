#pragma once

// The raw bytes of a build's log sources for a diagnostics package, or why
// there are none. Each reader keeps at most the source's cap of the newest
// bytes, cut at a line start; scrubbing comes later, in the package builder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qb_core/support/support_facts.hpp"
#include "qb_core/support/support_package.hpp"
#include "qb_core/support/support_sources.hpp"

namespace qb {

struct SupportLogAbsent {
  SupportMissingReason reason = SupportMissingReason::error;
  friend bool operator==(const SupportLogAbsent&, const SupportLogAbsent&) = default;
};

struct SupportLogFound {
  std::vector<std::uint8_t> data;
  bool truncated = false;  // older bytes were dropped, here or by the log's server
  std::optional<std::string> note;
  friend bool operator==(const SupportLogFound&, const SupportLogFound&) = default;
};

using SupportLogRead = std::variant<SupportLogAbsent, SupportLogFound>;
using SupportLogReads = std::map<std::string, SupportLogRead, std::less<>>;

// (variant, the variant's log sources) to each source's read.
using SupportLogReader =
    std::function<boost::asio::awaitable<SupportLogReads>(SupportVariant, std::vector<SupportSource>)>;

// Past this many bytes in total a helper stream is given up.
inline constexpr std::int64_t kSupportStreamGuard = 16 * 1024 * 1024;

// The cap of a source of the table.
std::int64_t supportSourceCap(std::string_view id);

// path + ".1" (the older, rotated file) and path.
std::vector<std::string> rotatedPair(const std::string& path);

// The files' bytes joined in order and cut to the newest `cap` bytes at a
// line start; a file that is missing, unreadable or empty (after `filter`)
// adds nothing. None when no file gave a byte. Only the part of each file
// that can reach the result is read.
std::optional<SupportLogFound> readTailOfFiles(
    const std::vector<std::string>& files, std::int64_t cap,
    const std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>& filter = {});

// "app": the app log and its rotated file (notRunning when the log is off,
// empty when neither holds a byte).
SupportLogRead readAppLog(const std::optional<std::string>& appLogPath);

}  // namespace qb
