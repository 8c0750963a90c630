#pragma once

// The zip writer of diagnostics packages, in memory: entries in the given
// order, each DEFLATE or stored, Unix mode 644, one modification time (also
// in the extended-time field, which keeps whole seconds), and the reader of
// a zip's central directory that decides which entries must be stored.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct SupportZipEntry {
  std::string_view name;
  std::string_view bytes;
  bool stored = false;  // otherwise DEFLATE
};

struct SupportZipListing {
  std::string name;
  std::uint64_t size = 0;        // uncompressed
  std::uint64_t compressed = 0;  // as stored in the archive
};

// Throws std::runtime_error when the library fails.
std::vector<std::uint8_t> supportZipWrite(std::span<const SupportZipEntry> entries, std::time_t modified);

// The entries of a zip's central directory; throws std::runtime_error when
// the bytes are no readable zip.
std::vector<SupportZipListing> supportZipList(std::span<const std::uint8_t> zip);

}  // namespace qb
