#pragma once

// The wire pieces of a diagnostics upload, shared by the desktop app and the
// command-line client: one upload's form fields, the multipart/form-data
// body that carries them with the zip, and the service's receipt.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/account/support_upload_cap.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {

using SupportFormFields = std::vector<std::pair<std::string, std::string>>;
// The package zip, shared rather than copied: a pending package and its
// retries all point at the same bytes.
using SupportZipBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct SupportUploadRequest {
  std::string uploadId;  // lower-case UUID version 4, as in the manifest
  std::string consentVersion;
  std::string note;
  std::int64_t noteLimit = SupportUploadCap::kDefaultNoteMax;  // code points
  std::string lang;
  std::string os;
  std::string dist;
  std::string variant;
  std::string version;
  std::string build;
  std::string deviceId;  // 40 lower-case hex digits, or empty
  SupportZipBytes zip;

  // "upload_id", "consent" ("1"), "consent_version", "note" (cut to the
  // note limit in code points), "lang", "os", "dist", "variant", "version",
  // "build", "device_id".
  SupportFormFields fields() const;
};

// The first `limit` code points of a UTF-8 text (none below 0).
std::string supportCutCodePoints(std::string_view text, std::int64_t limit);

struct SupportFilePart {
  SupportZipBytes bytes;
  std::string contentType;
  std::string fieldName;
  std::string fileName;
};

// A multipart/form-data body: the fields and the file part's head, the
// file's bytes where they already are, and the closing boundary. It is read
// piece by piece and never assembled whole.
class SupportMultipart {
 public:
  SupportMultipart(std::string boundary, std::string head, SupportZipBytes file, std::string tail);

  const std::string& boundary() const noexcept { return _boundary; }
  // "multipart/form-data; boundary=" and the boundary.
  std::string contentType() const { return "multipart/form-data; boundary=" + _boundary; }
  std::uint64_t size() const noexcept;
  // Copies the body's bytes from `offset` into `out`, as many as fit and
  // remain; returns how many.
  std::size_t read(std::uint64_t offset, std::span<char> out) const;

 private:
  std::string _boundary;
  std::string _head;
  SupportZipBytes _file;
  std::string _tail;
};

// "qb-diag-" and 24 lower-case hex digits from `random`, drawn again until
// the boundary occurs in no field value and not in the file's bytes.
SupportMultipart buildSupportMultipart(const SupportFormFields& fields, const SupportFilePart& file,
                                       RandomSource& random = secureRandom());

// Whether the text's bytes occur in `bytes`.
bool supportContainsAscii(std::span<const std::uint8_t> bytes, std::string_view text) noexcept;

// A part's name or file name between double quotes: CR and LF as blanks,
// a double quote as "%22".
std::string supportEscapePartName(std::string_view name);

struct SupportUploadReceipt {
  static constexpr std::string_view kNoReference = "No upload reference";

  std::string reference;  // "^QB-[A-Z0-9]{4,16}$"
  bool duplicate = false;

  // None when "id" is missing or no reference (the format error
  // kNoReference); "duplicate" counts only as the boolean true.
  static std::optional<SupportUploadReceipt> fromApi(const boost::json::object& answer);
  static bool isReference(std::string_view text) noexcept;
};

// Stands as the cause of a failed upload that the user cancelled.
struct SupportUploadCancelled {
  static constexpr std::string_view kName = "SupportUploadCancelled";
  std::string toString() const { return std::string(kName); }
  bool operator==(const SupportUploadCancelled&) const = default;
};

}  // namespace qb
