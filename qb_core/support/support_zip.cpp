/*
 * Writes and lists zip archives in memory through libzip. Writing opens an archive over a growing
 * buffer source, registers the entries and closes the archive; only that close compresses and lays
 * out the data, after which the source is reopened and copied out. Listing opens the caller's
 * bytes read-only and takes names and sizes without unpacking anything. Two small owners release
 * the libzip handles when a step throws, and each must be cleared once its handle has passed to
 * another owner. A libzip failure leaves as an exception that names the step.
 */
#include "qb_core/support/support_zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <stdexcept>

namespace qb {
namespace {

constexpr zip_uint32_t kEntryMode = S_IFREG | 0644;
constexpr zip_uint16_t kExtendedTimeField = 0x5455;

// A null detail is allowed: step "add" then gives "zip: add: failed".
[[noreturn]] void supportZipFail(std::string_view step, const char* detail) {
  throw std::runtime_error("zip: " + std::string(step) + ": " + (detail ? detail : "failed"));
}

// An archive being written; discarded unless closed.
struct SupportZipArchive {
  zip_t* archive = nullptr;
  ~SupportZipArchive() {
    if (archive) zip_discard(archive);
  }
};

// Holds one reference to a source. Freeing drops that reference, and the source goes away with the
// last one.
struct SupportZipSource {
  zip_source_t* source = nullptr;
  ~SupportZipSource() {
    if (source) zip_source_free(source);
  }
};

void supportZipAdd(zip_t* archive, const SupportZipEntry& entry, std::time_t modified) {
  // The final 0 leaves the memory with the caller, and libzip does not copy it. The entry's bytes
  // must therefore stay valid until the archive is closed.
  zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
  if (!data) supportZipFail("source", zip_strerror(archive));
  // The entry's name is a view that may lack a terminating zero, which libzip needs.
  std::string name(entry.name);
  zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  // Only a failed add leaves the source with us. After a successful one the archive owns it, so
  // the later failures must not free it.
  if (index < 0) {
    zip_source_free(data);
    supportZipFail("add", zip_strerror(archive));
  }
  auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
    supportZipFail("method", zip_strerror(archive));
  // Unix keeps the file mode in the upper 16 bits of the attributes: 0100644 is 0x81A4, which
  // becomes 0x81A40000.
  if (zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0)
    supportZipFail("mode", zip_strerror(archive));
  if (zip_file_set_mtime(archive, at, modified, 0) != 0) supportZipFail("time", zip_strerror(archive));
  // The DOS time keeps only even seconds in local time; the extended-time
  // field keeps the Unix time itself.
  auto t = static_cast<std::uint32_t>(modified);
  // The leading 1 says that only a modification time follows, as four bytes, lowest first:
  // 0x01020304 is written as 04 03 02 01. Only the low 32 bits of the time are kept.
  std::array<zip_uint8_t, 5> field{1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                   static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
  if (zip_file_extra_field_set(archive, at, kExtendedTimeField, ZIP_EXTRA_FIELD_NEW, field.data(),
                               field.size(), ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
    supportZipFail("time field", zip_strerror(archive));
}

}  // namespace

std::vector<std::uint8_t> supportZipWrite(std::span<const SupportZipEntry> entries, std::time_t modified) {
  zip_error_t error;
  zip_error_init(&error);
  // Declared before the archive, so on a throw the archive is discarded first and our reference to
  // the source dropped after it.
  SupportZipSource out{zip_source_buffer_create(nullptr, 0, 0, &error)};
  if (!out.source) supportZipFail("buffer", zip_error_strerror(&error));
  zip_source_keep(out.source);  // the archive's close must not free it
  SupportZipArchive zip{zip_open_from_source(out.source, ZIP_TRUNCATE, &error)};
  if (!zip.archive) {
    zip_source_free(out.source);  // drops the reference the failed open did not take
    supportZipFail("open", zip_error_strerror(&error));
  }
  for (const auto& entry : entries) supportZipAdd(zip.archive, entry, modified);
  // A failed close leaves the archive open, so its owner still has to discard it.
  if (zip_close(zip.archive) != 0) supportZipFail("close", zip_strerror(zip.archive));
  // The successful close has already freed the archive; a pointer left here would be discarded a
  // second time.
  zip.archive = nullptr;

  if (zip_source_open(out.source) != 0)
    supportZipFail("reopen", zip_error_strerror(zip_source_error(out.source)));
  std::vector<std::uint8_t> bytes;
  // The length is the position after seeking to the end. A failed step gives -1, which keeps the
  // resize from seeing a negative size, and a short read counts as a failure.
  bool ok = zip_source_seek(out.source, 0, SEEK_END) == 0;
  zip_int64_t size = ok ? zip_source_tell(out.source) : -1;
  ok = size >= 0 && zip_source_seek(out.source, 0, SEEK_SET) == 0;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(size));
    ok = zip_source_read(out.source, bytes.data(), bytes.size()) == size;
  }
  zip_source_close(out.source);
  if (!ok) supportZipFail("read", zip_error_strerror(zip_source_error(out.source)));
  return bytes;
}

std::vector<SupportZipListing> supportZipList(std::span<const std::uint8_t> zip) {
  zip_error_t error;
  zip_error_init(&error);
  SupportZipSource in{zip_source_buffer_create(zip.data(), zip.size(), 0, &error)};
  if (!in.source) supportZipFail("buffer", zip_error_strerror(&error));
  // The consistency check makes the open fail when the archive's headers disagree. On failure the
  // source is still ours and its owner frees it.
  SupportZipArchive archive{zip_open_from_source(in.source, ZIP_RDONLY | ZIP_CHECKCONS, &error)};
  if (!archive.archive) supportZipFail("open", zip_error_strerror(&error));
  in.source = nullptr;  // the archive owns it now
  std::vector<SupportZipListing> listing;
  zip_int64_t count = zip_get_num_entries(archive.archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip marks which fields it filled in; an entry lacking its name or either size is an error
    // rather than a listing with made-up numbers.
    if (zip_stat_index(archive.archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_NAME))
      supportZipFail("stat", zip_strerror(archive.archive));
    listing.push_back({st.name, st.size, st.comp_size});
  }
  return listing;
}

}  // namespace qb
