/*
 * Writes a diagnostics package to disk as an id-named zip and JSON record, and later finds, checks
 * and removes such pairs. Nothing is cached between calls: each store operation asks its folder
 * source for the path, passes it through pendingOpenFolder and then works relative to the
 * descriptor it gets. save puts the zip in place before the record, and load starts from the
 * records, so a zip without a record is not taken for a package. load also does the pruning,
 * deleting each pair it rejects or finds superseded. The janitor runs the expiry sweep and the
 * logout wipe on an executor.
 */
#include "qb_core/support/support_pending.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/iso_time.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/sha256.hpp"
#include "qb_core/util/text_trim.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using namespace std::chrono;

// Sole owner of a file descriptor, with -1 for none. Declaring the moves rules out copies, so two
// objects cannot close the same number.
class PendingFd {
 public:
  explicit PendingFd(int fd = -1) noexcept : _fd(fd) {}
  PendingFd(PendingFd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
  PendingFd& operator=(PendingFd&& o) noexcept {
    // On a self-move, reset() would close the descriptor before it could be taken over.
    if (this != &o) {
      reset();
      _fd = std::exchange(o._fd, -1);
    }
    return *this;
  }
  ~PendingFd() { reset(); }
  void reset() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  int get() const noexcept { return _fd; }
  explicit operator bool() const noexcept { return _fd >= 0; }

 private:
  int _fd;
};

// The store's folder, opened and checked: `dir` is the folder itself and
// `parent` the folder that holds it (for removing it).
struct PendingFolder {
  PendingFd parent;
  PendingFd dir;
  // The folder's name inside `parent`, which deleteAll needs because a folder is removed through
  // its parent.
  std::string leaf;
};

// A folder of this user that is no link: checked with lstat before it is
// opened and with fstat on what was opened, so a swap in between shows.
std::optional<PendingFolder> pendingOpenFolder(const std::optional<std::string>& path, bool create) {
  // A relative path would depend on the working directory, so it counts as no folder.
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  std::filesystem::path p = std::filesystem::path(*path).lexically_normal();
  // For "/a/b/" the file name is empty and parent_path() gives "/a/b", so the leaf becomes "b".
  if (!p.has_filename()) p = p.parent_path();  // a trailing "/"
  std::string leaf = p.filename().string();
  std::filesystem::path parentPath = p.parent_path();
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  if (create) {
    // Missing parents are made private too; existing ones are left as they are.
    std::filesystem::path built;
    // Walks the prefixes from the root down: for "/a/b" it tries "/", "/a" and "/a/b". EEXIST is
    // the normal answer for those already there.
    for (const auto& part : parentPath) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
  }
  // From here on the leaf is reached only through this descriptor, so renaming a folder higher up
  // cannot redirect the later steps.
  PendingFolder folder{PendingFd(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), PendingFd(),
                       leaf};
  if (!folder.parent) return std::nullopt;
  // An existing entry is accepted here whatever it is; the checks below decide whether it can be
  // used.
  if (create && ::mkdirat(folder.parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  struct stat before {};
  if (::fstatat(folder.parent.get(), leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  uid_t me = ::geteuid();
  if (!S_ISDIR(before.st_mode) || before.st_uid != me) return std::nullopt;
  folder.dir =
      PendingFd(::openat(folder.parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.dir) return std::nullopt;
  struct stat opened {};
  // Device and inode together identify a folder, so a match proves that the one opened is the one
  // examined above.
  if (::fstat(folder.dir.get(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino || opened.st_uid != me)
    return std::nullopt;
  // Takes group and other rights away from an existing folder: 0755 & 077 is 055, not zero, so the
  // mode becomes 0700. This also happens when the folder is opened for loading or deleting.
  if ((opened.st_mode & 077) != 0 && ::fchmod(folder.dir.get(), 0700) != 0) return std::nullopt;
  return folder;
}

// The names in the folder, at most SupportPendingStore::kMaxEntries.
std::vector<std::string> pendingList(int dirFd) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's stays open. A duplicate shares its read position with the original, hence the rewind
  // before reading.
  int fd = ::dup(dirFd);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  // fdopendir() takes the descriptor over only on success, so after a failure it is still ours to
  // close.
  if (!dir) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir);
  while (names.size() < SupportPendingStore::kMaxEntries) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    // Null means the end or a read error; both return the names gathered so far. Callers delete
    // only after the list is complete, so their removals do not disturb the iteration.
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// write() may accept only part of the data, so this loops over the rest. Empty input succeeds
// without a call.
bool pendingWriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a new file under a temporary name made exclusively, then renames
// it over `name` (a link there is replaced, never followed).
bool pendingWriteFile(int dirFd, const std::string& name, std::string_view bytes) {
  std::string tmp = name + ".tmp";
  // A leftover from an interrupted save would make the exclusive create below fail. Such a
  // leftover does not end in ".json", so load passes over it.
  if (::unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT) return false;
  PendingFd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  // The data is synced before the rename, so the final name is not given to contents that have yet
  // to reach the disk.
  bool ok = pendingWriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  fd.reset();
  // The rename stays within one folder and is atomic: a reader sees the old file or the complete
  // new one.
  if (ok && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) == 0) return true;
  ::unlinkat(dirFd, tmp.c_str(), 0);
  return false;
}

// A regular file of this user, no link, at most `max` bytes.
std::optional<std::string> pendingReadFile(int dirFd, const std::string& name, std::size_t max) {
  // Without O_NONBLOCK, opening a FIFO placed under this name would wait for a writer; this way
  // the open returns and the regular-file test rejects it.
  PendingFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The size is tested before reading, so an oversized file is refused without being loaded.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > max)
    return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > max) return std::nullopt;  // grew while read
  }
  return bytes;
}

// The zip goes first. If only that removal happens, the record is still there for load to find,
// reject for its missing zip and delete.
void pendingDeleteId(int dirFd, std::string_view id) {
  for (std::string_view ext : {".zip", ".json"}) {
    std::string name = std::string(id) + std::string(ext);
    ::unlinkat(dirFd, name.c_str(), 0);  // removes a link itself, never its target
  }
}

// Empties a folder without following links; sub-folders to a small depth.
bool pendingEmpty(int dirFd, int depth) {
  bool ok = true;
  for (const auto& name : pendingList(dirFd)) {
    struct stat st {};
    // An entry that has vanished since the listing is no failure.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      PendingFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // deleteAll starts with depth 4, so folders four levels down are still emptied (depth 0),
      // while one on the fifth level is left and makes the result false. A failure does not stop
      // the loop; the remaining entries are still removed.
      if (depth <= 0 || !sub || !pendingEmpty(sub.get(), depth - 1) ||
          ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
        ok = false;
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

bool pendingHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool pendingIsId(std::string_view id) {
  // An accepted id holds only hex digits and dashes, so it can serve as a file name without a
  // slash or a dot in it.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !pendingHex(id[i])) return false;
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 is 0xC3
// and 0x80 | 0x29 is 0xA9.
void pendingAppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode lower case through the C library's UTF-8 tables (ASCII only when
// the C.UTF-8 locale is missing); malformed bytes pass as they are.
std::string pendingLower(std::string_view text) {
  // Created once and kept for the life of the process; null when the locale cannot be had, which
  // selects the ASCII branch below.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    char32_t c = decodeUtf8At(text, i, len);
    // A code point from 0x80 up needs at least two bytes in UTF-8, so a length of one marks a
    // malformed byte, which is copied unchanged.
    if (utf8 && !(len == 1 && c >= 0x80))
      pendingAppendUtf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8)));
    else if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// The first `limit` code points of the text.
std::string pendingCutCodePoints(std::string_view text, std::int64_t limit) {
  std::size_t i = 0;
  // Advances by whole sequences, so the cut does not split a character: "aéb" with limit 2 gives 3
  // bytes, "aé".
  for (std::int64_t n = 0; i < text.size() && n < limit; ++n) {
    std::size_t len;
    decodeUtf8At(text, i, len);
    i += len;
  }
  return std::string(text.substr(0, limit <= 0 ? 0 : i));
}

// UTC with milliseconds, and microseconds when they are not zero.
std::string pendingFormatTime(SupportPendingTime t) {
  std::string text = formatIsoUtc(floor<milliseconds>(t));
  // floor rounds down even before 1970, so the remainder is always between 0 and 999 and fits
  // three digits.
  auto micros = (t - floor<milliseconds>(t)).count();
  if (micros != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(micros));
    // Inserted before the final character, the zone mark: with a remainder of 7, ".123Z" becomes
    // ".123007Z".
    text.insert(text.size() - 1, digits);
  }
  return text;
}

// An ISO-8601 time, keeping microseconds where the text has them.
std::optional<SupportPendingTime> pendingParseTime(std::string_view text) {
  auto ms = parseIsoTime(text);
  if (!ms) return std::nullopt;
  SupportPendingTime t = *ms;
  // Index 19 is just past "YYYY-MM-DDTHH:MM:SS", the one place where a fraction is looked for.
  std::size_t dot = text.find_first_of(".,", 19);
  if (dot != std::string_view::npos && dot == 19) {
    std::size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string_view frac = text.substr(dot + 1, end - dot - 1);
    // The first three digits are the milliseconds already in `ms`. For ".1234" the rest is "4",
    // padded to "400", which adds 400 microseconds; digits after the sixth are dropped.
    if (frac.size() > 3) {
      std::string sub(frac.substr(3, 3));
      sub.resize(3, '0');
      t += microseconds(std::atoi(sub.c_str()));
    }
  }
  return t;
}

// Rounded to the precision the record can hold, so a creation time reads back as it was saved.
SupportPendingTime pendingNow() { return floor<microseconds>(rt::Clock::wallNow()); }

// Tests the small record first and reads the zip, which may be far larger, only once id, account
// and age have passed. Any empty result makes load delete the pair.
std::optional<SupportPendingPackage> pendingReadRecord(int dirFd, const std::string& id,
                                                       std::string_view userName, SupportPendingTime now) {
  if (!pendingIsId(id)) return std::nullopt;
  auto text = pendingReadFile(dirFd, id + ".json", SupportPendingStore::kMaxRecordBytes);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  bj::value record = bj::parse(*text, ec);
  const bj::object* top = ec ? nullptr : json::readObject(&record);
  if (!top) return std::nullopt;
  auto createdText = json::readString(json::get(*top, "created_at"));
  auto created = createdText ? pendingParseTime(*createdText) : std::nullopt;
  const bj::object* fields = json::readObject(json::get(*top, "fields"));
  if (!created || !fields) return std::nullopt;
  // The id inside must match the file name, so a record renamed to another id is refused.
  if (json::readString(json::get(*fields, "upload_id")) != id) return std::nullopt;
  // The tag is recomputed for the user now asking. Another account's package fails here, so
  // loading as a different user also deletes it.
  if (json::readString(json::get(*top, "account")) != supportAccountTag(id, userName)) return std::nullopt;
  // Both ends are inclusive: a record created at 12:00 is accepted from 11:55 that day, which
  // allows for a clock set back a little, until 12:00 the next day.
  if (now > *created + SupportPendingStore::kValidity || now < *created - SupportPendingStore::kFutureSkew)
    return std::nullopt;

  SupportPendingPackage package;
  auto& r = package.request;
  auto zip = pendingReadFile(dirFd, id + ".zip", SupportPendingStore::kMaxZipBytes);
  if (!zip) return std::nullopt;
  r.zip.assign(zip->begin(), zip->end());
  r.uploadId = id;
  // Each of these keys must yield a string or the record is refused; an empty string is accepted.
  std::pair<const char*, std::string*> texts[] = {{"consent_version", &r.consentVersion},
                                                  {"note", &r.note},
                                                  {"lang", &r.lang},
                                                  {"os", &r.os},
                                                  {"dist", &r.dist},
                                                  {"variant", &r.variant},
                                                  {"version", &r.version},
                                                  {"build", &r.build},
                                                  {"device_id", &r.deviceId}};
  for (auto [key, out] : texts) {
    auto value = json::readString(json::get(*fields, key));
    if (!value) return std::nullopt;
    *out = std::move(*value);
  }
  const bj::value* noteLimit = json::get(*top, "note_max");
  // Absent or null keeps the request's default limit; a value that does not read as an integer
  // refuses the record.
  if (noteLimit && !noteLimit->is_null()) {
    auto n = json::readInt(noteLimit);
    if (!n) return std::nullopt;
    r.noteLimit = *n;
  }
  // The items are optional: a missing object or an unreadable size loses only that information,
  // not the package.
  if (const bj::object* items = json::readObject(json::get(*top, "items"))) {
    for (const auto& entry : *items)
      if (auto n = json::readInt(&entry.value())) package.items.emplace_back(std::string(entry.key()), *n);
  }
  package.createdAt = *created;
  return package;
}

}  // namespace

// With the upload id in the hashed text, the same user gets a different tag for each package. The
// normalisation must stay the same for saving and loading, or saved records no longer match and
// load removes them.
std::string supportAccountTag(std::string_view uploadId, std::string_view userName) {
  return sha256Hex(std::string(uploadId) + "\n" + pendingLower(trimWhitespace(userName)));
}

std::string newSupportUploadId(RandomSource& random) {
  std::uint8_t b[16];
  random.fill(b);
  // Sets the version and variant bits that pendingIsId requires: 0xAB in byte 6 becomes 0x4B,
  // giving the digit 4, and 0xFF in byte 8 becomes 0xBF, giving a digit from 8 to b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0F];
  }
  return id;
}

std::optional<std::string> supportPendingFolder() {
  // An empty or relative value counts as unset, and the next variable is tried.
  auto absolute = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::string(v);
  };
  if (auto runtime = absolute("XDG_RUNTIME_DIR")) return *runtime + "/quillbarrow/support";
  if (auto cache = absolute("XDG_CACHE_HOME")) return *cache + "/quillbarrow/support";
  if (auto home = absolute("HOME")) return *home + "/.cache/quillbarrow/support";
  return std::nullopt;
}

// The source is called anew for each operation; an empty function means no folder, and the
// operation then does nothing.
SupportPendingStore::SupportPendingStore(FolderSource folder) : _folder(std::move(folder)) {}

// Leaves earlier packages in place; the next load reduces them to one.
void SupportPendingStore::save(const SupportPendingRequest& request, std::string_view userName,
                               const SupportItems& items) noexcept {
  // Allocation, the folder source or JSON writing may throw, and an exception leaving a noexcept
  // function would end the process.
  try {
    if (!pendingIsId(request.uploadId)) return;  // the id names the files
    auto folder = pendingOpenFolder(_folder ? _folder() : std::nullopt, true);
    if (!folder) return;
    int dir = folder->dir.get();
    std::string_view zip(reinterpret_cast<const char*>(request.zip.data()), request.zip.size());
    // Without its zip a record would be useless, so none is written when this fails.
    if (!pendingWriteFile(dir, request.uploadId + ".zip", zip)) return;
    bj::object record;
    record["created_at"] = pendingFormatTime(pendingNow());
    record["account"] = supportAccountTag(request.uploadId, userName);
    record["note_max"] = request.noteLimit;
    bj::object itemsJson;
    for (const auto& [source, size] : items) itemsJson[source] = size;
    record["items"] = std::move(itemsJson);
    bj::object fields;
    fields["upload_id"] = request.uploadId;
    fields["consent"] = "1";
    fields["consent_version"] = request.consentVersion;
    // The note that load returns can therefore be shorter than the one passed in.
    fields["note"] = pendingCutCodePoints(request.note, request.noteLimit);
    fields["lang"] = request.lang;
    fields["os"] = request.os;
    fields["dist"] = request.dist;
    fields["variant"] = request.variant;
    fields["version"] = request.version;
    fields["build"] = request.build;
    fields["device_id"] = request.deviceId;
    record["fields"] = std::move(fields);
    pendingWriteFile(dir, request.uploadId + ".json", json::write(record));
  } catch (...) {
  }
}

std::optional<SupportPendingPackage> SupportPendingStore::load(std::string_view userName) noexcept {
  try {
    auto folder = pendingOpenFolder(_folder ? _folder() : std::nullopt, false);
    if (!folder) return std::nullopt;
    int dir = folder->dir.get();
    // One time for the whole pass, so all records are judged against the same moment.
    auto now = pendingNow();
    std::optional<SupportPendingPackage> best;
    for (const auto& name : pendingList(dir)) {
      if (!name.ends_with(".json")) continue;
      std::string id = name.substr(0, name.size() - 5);
      auto package = pendingReadRecord(dir, id, userName, now);
      // The best so far wins a tie. With records from 10:00, 12:00 and 11:00 in that order, the
      // second displaces and deletes the first, and the third is deleted on sight.
      if (!package || (best && best->createdAt >= package->createdAt)) {
        pendingDeleteId(dir, id);
        continue;
      }
      if (best) pendingDeleteId(dir, best->request.uploadId);
      best = std::move(package);
    }
    return best;
  } catch (...) {
    return std::nullopt;
  }
}

void SupportPendingStore::deletePackage(std::string_view uploadId) noexcept {
  try {
    // The id becomes part of a file name here, and a slash in it would lead out of the folder.
    if (uploadId.empty() || uploadId.find('/') != std::string_view::npos || uploadId == "." ||
        uploadId == "..")
      return;
    auto folder = pendingOpenFolder(_folder ? _folder() : std::nullopt, false);
    if (folder) pendingDeleteId(folder->dir.get(), uploadId);
  } catch (...) {
  }
}

void SupportPendingStore::deleteAll() noexcept {
  try {
    auto folder = pendingOpenFolder(_folder ? _folder() : std::nullopt, false);
    // The folder itself goes only after everything found in it was removed. AT_REMOVEDIR takes
    // only an empty folder, so a file added meanwhile keeps it in place.
    if (!folder || !pendingEmpty(folder->dir.get(), 4)) return;
    folder->dir.reset();
    ::unlinkat(folder->parent.get(), folder->leaf.c_str(), AT_REMOVEDIR);
  } catch (...) {
  }
}

// Goes by each file's modification time and never opens a record, so it also clears abandoned
// temporary files and zips without a record.
void SupportPendingStore::deleteExpired() noexcept {
  try {
    auto folder = pendingOpenFolder(_folder ? _folder() : std::nullopt, false);
    if (!folder) return;
    int dir = folder->dir.get();
    auto now = rt::Clock::wallNow();
    for (const auto& name : pendingList(dir)) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
          seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      // Each file is judged alone, so a zip can expire just before its record; load then rejects
      // that record. A time in the future gives a negative age, and the file stays.
      if (now - modified > kValidity) ::unlinkat(dir, name.c_str(), 0);
    }
  } catch (...) {
  }
}

SupportPendingJanitor::SupportPendingJanitor(boost::asio::any_io_executor executor,
                                             std::shared_ptr<SupportPendingStore> store,
                                             rt::Observable<bool>& loggedIn) {
  // The tasks hold the store by shared pointer, so it stays alive until they have run, even if the
  // janitor is gone.
  boost::asio::post(executor, [store] { store->deleteExpired(); });
  _loggedIn = loggedIn.listen([executor, store](bool previous, bool next) {
    // Only the change from true to false counts, so starting while logged out deletes nothing.
    if (previous && !next) boost::asio::post(executor, [store] { store->deleteAll(); });
  });
}

}  // namespace qb
