#pragma once

// The experiment ledger kept in a file of its own: written whole to a ".tmp."
// sibling of its own (created exclusively, never through a link, mode 0600), flushed,
// renamed over the file and the folder synced, so a crash at any point
// leaves either the old ledger or the new one.

#include <cstddef>
#include <string>
#include <string_view>

#include "qb_core/optimizer/experiment_ledger.hpp"

namespace qb {

// Stored files larger than this read as damaged.
inline constexpr std::size_t kLedgerFileMaxBytes = 16 * 1024 * 1024;

// Throws std::system_error when the file cannot be written; the old file
// then stays as it was.
void writeLedgerText(const std::string& path, std::string_view text);
void saveLedgerFile(const std::string& path, const ExperimentLedger& ledger);

// A missing file is the empty ledger; an unreadable, oversized or faulty one
// is damaged and gives the conservative replacement (which the caller writes
// back).
LedgerRead loadLedgerFile(const std::string& path, const LedgerClock& clock);

}  // namespace qb
