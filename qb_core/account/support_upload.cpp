/*
 * Builds the multipart body of a diagnostics upload and reads the service's answer to it.
 * buildSupportMultipart puts the text fields and the file part's headers into a head and the
 * closing boundary into a tail. SupportMultipart then serves head, zip and tail as one run of
 * bytes, without joining them in one buffer.
 */
#include "qb_core/account/support_upload.hpp"

#include <algorithm>
#include <cstring>

#include "qb_core/util/json_read.hpp"

namespace qb {

namespace {

constexpr std::string_view kBoundaryPrefix = "qb-diag-";
constexpr int kBoundaryDigits = 24;

std::string drawBoundary(RandomSource& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(kBoundaryPrefix);
  for (int i = 0; i < kBoundaryDigits; ++i) b += kHex[uniformBelow(random, 16)];
  return b;
}

bool isContinuationByte(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

// Cuts before the first byte of the code point past the limit, so no UTF-8 sequence is split. With
// "aéb" and limit 2, the second byte of é is skipped in the count and the cut falls at index 3,
// keeping "aé".
std::string supportCutCodePoints(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return {};
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isContinuationByte(static_cast<unsigned char>(text[i]))) continue;
    if (seen == limit) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

SupportFormFields SupportUploadRequest::fields() const {
  return {
      {"upload_id", uploadId},
      {"consent", "1"},
      {"consent_version", consentVersion},
      {"note", supportCutCodePoints(note, noteLimit)},
      {"lang", lang},
      {"os", os},
      {"dist", dist},
      {"variant", variant},
      {"version", version},
      {"build", build},
      {"device_id", deviceId},
  };
}

bool supportContainsAscii(std::span<const std::uint8_t> bytes, std::string_view text) noexcept {
  // The same match as a naive position-by-position search, found with a
  // scan for the first byte: the zip is searched once per drawn boundary.
  const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return haystack.find(text) != std::string_view::npos;
}

// A raw quote would end the quoted name early, and a line break would end the header line.
std::string supportEscapePartName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\r' || c == '\n')
      out += ' ';
    else if (c == '"')
      out += "%22";
    else
      out += c;
  }
  return out;
}

SupportMultipart::SupportMultipart(std::string boundary, std::string head, SupportZipBytes file,
                                   std::string tail)
    : _boundary(std::move(boundary)),
      _head(std::move(head)),
      _file(std::move(file)),
      _tail(std::move(tail)) {}

std::uint64_t SupportMultipart::size() const noexcept {
  return _head.size() + (_file ? _file->size() : 0) + _tail.size();
}

// Copies from any offset across the three pieces. With a head of 100 bytes and a zip of 50, offset
// 120 skips the head and leaves 20, so copying starts at the zip's byte 20. Returns 0 once the
// offset reaches size().
std::size_t SupportMultipart::read(std::uint64_t offset, std::span<char> out) const {
  std::size_t copied = 0;
  auto take = [&](const char* data, std::uint64_t length) {
    if (copied == out.size()) return;
    if (offset >= length) {
      offset -= length;
      return;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, out.size() - copied));
    std::memcpy(out.data() + copied, data + offset, n);
    copied += n;
    // Whatever piece follows is read from its start.
    offset = 0;
  };
  take(_head.data(), _head.size());
  if (_file) take(reinterpret_cast<const char*>(_file->data()), _file->size());
  take(_tail.data(), _tail.size());
  return copied;
}

SupportMultipart buildSupportMultipart(const SupportFormFields& fields, const SupportFilePart& file,
                                       RandomSource& random) {
  static const std::vector<std::uint8_t> kNoBytes;
  const std::vector<std::uint8_t>& bytes = file.bytes ? *file.bytes : kNoBytes;
  std::string boundary;
  // Draws again until the boundary occurs in no field value and not in the zip, since a match
  // there would make the receiver end that part early.
  for (;;) {
    boundary = drawBoundary(random);
    const bool inField = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
      return f.second.find(boundary) != std::string::npos;
    });
    if (!inField && !supportContainsAscii(bytes, boundary)) break;
  }

  std::string head;
  for (const auto& [name, value] : fields) {
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"" + supportEscapePartName(name) + "\"\r\n\r\n";
    head += value;
    head += "\r\n";
  }
  head += "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"" + supportEscapePartName(file.fieldName) +
          "\"; filename=\"" + supportEscapePartName(file.fileName) + "\"\r\n";
  head += "Content-Type: " + file.contentType + "\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the zip's content. The tail must be
  // built before the boundary is moved away below.
  std::string tail = "\r\n--" + boundary + "--\r\n";
  return SupportMultipart(std::move(boundary), std::move(head), file.bytes, std::move(tail));
}

// Accepts "QB-" and then 4 to 16 capital letters or digits: "QB-7F3A" passes, "QB-7f3a" and
// "QB-123" do not. A text shorter than the prefix fails the first comparison, so the second substr
// stays in range.
bool SupportUploadReceipt::isReference(std::string_view text) noexcept {
  constexpr std::string_view kPrefix = "QB-";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  const auto rest = text.substr(kPrefix.size());
  if (rest.size() < 4 || rest.size() > 16) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// An answer whose id is absent or malformed gives no receipt at all, whatever its duplicate flag
// says.
std::optional<SupportUploadReceipt> SupportUploadReceipt::fromApi(const boost::json::object& answer) {
  auto id = json::readString(json::get(answer, "id"));
  if (!id || !isReference(*id)) return std::nullopt;
  return SupportUploadReceipt{std::move(*id), json::isTrue(json::get(answer, "duplicate"))};
}

}  // namespace qb
