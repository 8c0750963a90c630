/*
 * Opens the bytes as a read-only archive and copies out each entry's name, unpacked content,
 * method and packed size, in archive order. It throws when the archive or an entry cannot be
 * opened, or when an entry yields fewer bytes than its stated size.
 */
#pragma once

// Reads every entry of an in-memory zip back with libzip, for tests that
// check what a package holds.

#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qb::testing {

struct ZipEntryRead {
  std::string name;
  std::string bytes;
  std::uint16_t method = 0;  // 0 stored, 8 DEFLATE
  std::uint64_t compressed = 0;
};

inline std::vector<ZipEntryRead> readZipEntries(const std::vector<std::uint8_t>& zip) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller, so zip must stay alive until the archive is
  // discarded.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (!src) throw std::runtime_error("zip source");
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // A failed open leaves the source with this function; after a successful one the archive owns
    // it.
    zip_source_free(src);
    throw std::runtime_error(std::string("zip open: ") + zip_error_strerror(&error));
  }
  std::vector<ZipEntryRead> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    auto at = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(archive, at, 0, &st);
    ZipEntryRead e{st.name, std::string(st.size, '\0'), st.comp_method, st.comp_size};
    zip_file_t* f = zip_fopen_index(archive, at, 0);
    if (!f) throw std::runtime_error("zip fopen");
    auto n = zip_fread(f, e.bytes.data(), e.bytes.size());
    zip_fclose(f);
    if (n != static_cast<zip_int64_t>(e.bytes.size())) throw std::runtime_error("zip read");
    out.push_back(std::move(e));
  }
  zip_discard(archive);
  return out;
}

}  // namespace qb::testing
