#pragma once

// The diagnostics package that was built but not delivered, kept on disk so
// that the user can send it again after a restart: at most one, only for the
// account that built it, for at most 24 hours. One package is two files
// named by its upload id: the zip as uploaded and a small JSON record of the
// request's form fields, with the account name only as a keyed tag.
//
// The folder is private to the user: created 0700, and used only while it is
// a real folder (not a link) owned by this user; files are created
// exclusively, never through a link, at 0600, and deletion never follows a
// link. A folder that fails those checks is not read, written or emptied.
//
// Every operation swallows its failures: a package that cannot be kept or
// read back costs only the chance to send it again.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/runtime/observable.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {

using SupportItems = std::vector<std::pair<std::string, std::int64_t>>;
using SupportPendingTime = std::chrono::sys_time<std::chrono::microseconds>;

// What one upload sends besides the sign-in fields: the form fields and the
// zip, field for field as the upload request has them. The note is cut to
// `noteLimit` code points when it is recorded.
struct SupportPendingRequest {
  std::string uploadId;
  std::string consentVersion;
  std::string note;
  std::int64_t noteLimit = 1000;
  std::string lang;
  std::string os;
  std::string dist;
  std::string variant;
  std::string version;
  std::string build;
  std::string deviceId;
  std::vector<std::uint8_t> zip;

  friend bool operator==(const SupportPendingRequest&, const SupportPendingRequest&) = default;
};

struct SupportPendingPackage {
  SupportPendingRequest request;
  SupportPendingTime createdAt{};
  SupportItems items;
};

// SHA-256 (lower-case hex) of the upload id, a line feed and the user name
// trimmed and lower-cased.
std::string supportAccountTag(std::string_view uploadId, std::string_view userName);

// A random lower-case UUID version 4.
std::string newSupportUploadId(RandomSource& random = secureRandom());

// "$XDG_RUNTIME_DIR/quillbarrow/support" when that folder is set and
// absolute, else the cache folder's "quillbarrow/support"
// ("$XDG_CACHE_HOME", else "$HOME/.cache"); none when nothing is known.
std::optional<std::string> supportPendingFolder();

class SupportPendingStore {
 public:
  static constexpr auto kValidity = std::chrono::hours(24);
  static constexpr auto kFutureSkew = std::chrono::minutes(5);
  static constexpr std::size_t kMaxRecordBytes = 1 << 20;
  static constexpr std::size_t kMaxZipBytes = 64 << 20;
  static constexpr std::size_t kMaxEntries = 4096;  // looked at per sweep

  using FolderSource = std::function<std::optional<std::string>()>;

  explicit SupportPendingStore(FolderSource folder);

  // Writes the zip, then the record.
  void save(const SupportPendingRequest& request, std::string_view userName,
            const SupportItems& items) noexcept;
  // The newest valid package of that user; deletes every invalid record and
  // every older valid one, each with its zip.
  std::optional<SupportPendingPackage> load(std::string_view userName) noexcept;
  // The package's ".zip" and ".json" files.
  void deletePackage(std::string_view uploadId) noexcept;
  // The folder with everything in it.
  void deleteAll() noexcept;
  // Files of the folder last modified more than 24 hours ago.
  void deleteExpired() noexcept;

 private:
  FolderSource _folder;
};

// Started once by the app: sweeps expired files at once, and removes every
// pending package whenever the user logs out (logged in turns from true to
// false). Both run on the executor without being waited for.
class SupportPendingJanitor {
 public:
  SupportPendingJanitor(boost::asio::any_io_executor executor, std::shared_ptr<SupportPendingStore> store,
                        rt::Observable<bool>& loggedIn);

 private:
  rt::Subscription _loggedIn;
};

}  // namespace qb
