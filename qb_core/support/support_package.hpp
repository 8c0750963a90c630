#pragma once

// The diagnostics package: one zip with the manifest first, then the scrubbed
// logs and the scrubbed state documents, within fixed size limits. Building
// is a pure computation on bytes in memory: it validates its input, scrubs
// everything through a fresh redactor, fits the logs into the budget by
// cutting their oldest lines, refuses a package in which a known secret or
// name still shows, and writes the zip. The app and the command-line client
// both build their packages here.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/support/support_log_time.hpp"
#include "qb_core/support/support_redactor.hpp"
#include "qb_core/support/support_trim.hpp"

namespace qb {

struct SupportAppInfo {
  std::string version;
  std::string build;
  std::string os;       // "ios", "macos", "android", "windows", "linux"
  std::string dist;     // "store", "website"
  std::string variant;  // "website", "store", "appex", "sysex", "cli"
};

struct SupportDeviceInfo {
  std::string form;  // "phone", "tablet", "tv", "desktop"
  std::string model;
  std::string osVersion;
  std::string deviceId;  // empty or 40 lower-case hex digits
  std::string locale;
  std::int64_t utcOffsetMin = 0;
};

struct SupportLogPart {
  std::string sourceId;
  std::vector<std::uint8_t> bytes;
  std::int64_t cap = 0;
  std::string extension = "log";  // "log" or "txt"
  bool truncated = false;
  std::optional<std::string> note;  // why the log may not be of the last session
};

struct SupportStatePart {
  std::string sourceId;
  boost::json::value value;
  std::optional<std::string> note;
};

// In declaration order; the wire names are in supportMissingReasonWire.
enum class SupportMissingReason { notApplicable, notRunning, helperTooOld, notPermitted, empty, error };
std::string_view supportMissingReasonWire(SupportMissingReason reason) noexcept;

struct SupportMissing {
  std::string source;
  SupportMissingReason reason = SupportMissingReason::error;

  // {"source": id, "reason": wire name}
  boost::json::object toJson() const;
  friend bool operator==(const SupportMissing&, const SupportMissing&) = default;
};

struct SupportPackageInput {
  std::string uploadId;
  std::string consentVersion;
  SupportAppInfo app;
  SupportDeviceInfo device;
  std::vector<SupportLogPart> logs;
  std::vector<SupportStatePart> states;
  std::vector<SupportMissing> missing;
};

struct SupportPackage {
  std::vector<std::uint8_t> zip;
  boost::json::object manifest;
};

// In declaration order.
enum class SupportPackageError { redactionGate, tooLarge, invalidInput };
std::string_view supportPackageErrorName(SupportPackageError error) noexcept;

class SupportPackageException : public std::runtime_error {
 public:
  SupportPackageException(SupportPackageError error, std::string message);

  SupportPackageError error() const noexcept { return _error; }
  const std::string& message() const noexcept { return _message; }
  // "SupportPackageException(<error>: <message>)", also what what() gives.
  std::string toString() const { return what(); }

 private:
  SupportPackageError _error;
  std::string _message;
};

class SupportPackager {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using RedactorFactory = std::function<std::unique_ptr<SupportRedactor>()>;

  static constexpr std::int64_t kMaxLogBytes = 8388608;          // one log, also one state document
  static constexpr std::int64_t kUncompressedBudget = 16711680;  // 16 MiB less 64 KiB
  static constexpr std::size_t kMaxEntries = 40;                 // the manifest included
  static constexpr std::int64_t kStoreRatio = 200;

  // "^(manifest\.json|logs/[a-z0-9-]+\.(log|txt)|state/[a-z0-9-]+\.json)$"
  static bool entryName(std::string_view name) noexcept;

  // The wall clock gives "created_at" and the entries' modification time.
  explicit SupportPackager(WallClock clock = {});

  // Throws SupportPackageException; `maxZipBytes` is the largest acceptable
  // zip. A fresh redactor from `makeRedactor` serves each attempt.
  SupportPackage build(const SupportPackageInput& input, std::int64_t maxZipBytes,
                       const RedactorFactory& makeRedactor) const;

 private:
  struct Entry;

  static void _validate(const SupportPackageInput& input);
  SupportPackage _attempt(const SupportPackageInput& input, SupportRedactor& redactor,
                          std::int64_t capDivisor) const;
  static std::vector<Entry> _scrubbedLogs(const SupportPackageInput& input, SupportRedactor& redactor,
                                          std::int64_t capDivisor, std::vector<SupportMissing>& missing);
  static std::vector<Entry> _scrubbedStates(const SupportPackageInput& input, SupportRedactor& redactor);
  static boost::json::array _filesJson(const std::vector<Entry>& logs, const std::vector<Entry>& states);
  static void _fitTotal(std::vector<Entry>& logs, const std::vector<Entry>& states);
  static void _gate(const std::string& entry, const std::set<std::string>& hits);
  static std::string _iso(std::chrono::system_clock::time_point time);

  WallClock _clock;
};

}  // namespace qb
