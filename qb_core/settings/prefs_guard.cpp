#include "qb_core/settings/prefs_guard.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/util/state_file.hpp"
#include "qb_core/util/utf8_check.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCorruptInfix = ".corrupt-";
constexpr std::size_t kCopiesKept = 3;

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  std::error_code ec;
  const bool there = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("cannot look at", path, ec);
  return there;
}

// A file's sibling of the given name, in the form the file was given (a bare
// name stays bare).
std::string siblingOf(const std::string& file, const std::string& name) {
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? name : file.substr(0, slash + 1) + name;
}

std::optional<std::string> readPrefsBytes(const std::string& path) {
  return readOwnFileBytes(path, FilePreferences::kMaxFileBytes);
}

// The problem of the file as it stands, none when it is healthy or gone. A
// file past the store's cap or one that is no regular file (a FIFO would
// block every read) is damaged too, without its bytes being read.
std::optional<std::string_view> problemOf(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = readPrefsBytes(path);
  } catch (const FileTooLarge&) {
    return "too-large";
  } catch (const NotRegularFile&) {
    return "not-regular";
  }
  if (!bytes) return std::nullopt;
  return prefsJsonProblem(*bytes);
}

// The bytes of a companion, none when it is missing or cannot be read.
std::optional<std::string> readCompanion(const std::string& path, AppLog& log) {
  try {
    return readPrefsBytes(path);
  } catch (const std::exception& e) {
    log.write("prefs: " + baseName(path) + " unreadable (" + errorTypeName(e) + ")");
    return std::nullopt;
  }
}

// The UTC stamp of a copy's name: 20260131T235959Z.
std::string copyStamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(rt::Clock::wallNow());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

struct DamagedCopy {
  std::uint64_t number;
  std::string path;
};

// The copies of a file, lowest number first. A copy's number is the run of
// digits before the first "-" of what follows the prefix, else 0.
std::vector<DamagedCopy> listCopies(const std::string& file) {
  const std::string prefix = file + std::string(kCorruptInfix);
  std::vector<DamagedCopy> copies;
  std::error_code ec;
  for (fs::directory_iterator it(directoryOf(file), ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = siblingOf(file, it->path().filename().string());
    if (path.rfind(prefix, 0) != 0) continue;
    const std::string rest = path.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::uint64_t number = 0;
    if (digits > 0 && digits < rest.size() && rest[digits] == '-') {
      // Saturated: a planted copy with a huge number cannot overflow the next.
      for (std::size_t i = 0; i < digits; ++i)
        number = std::min<std::uint64_t>(number * 10 + (rest[i] - '0'), 1'000'000'000'000'000ull);
    }
    copies.push_back({number, std::move(path)});
  }
  std::stable_sort(copies.begin(), copies.end(), [](const DamagedCopy& a, const DamagedCopy& b) {
    return a.number != b.number ? a.number < b.number : a.path < b.path;
  });
  return copies;
}

std::string copyName(const std::string& file, std::uint64_t number, const std::string& stamp) {
  char padded[32];
  std::snprintf(padded, sizeof padded, "%04llu", static_cast<unsigned long long>(number));
  return file + std::string(kCorruptInfix) + padded + "-" + stamp;
}

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

boost::json::value parsePrefsJson(std::string_view bytes, boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.max_depth = 64;
  return boost::json::parse(bytes, ec, {}, options);
}

std::optional<std::string> desktopPrefsFile(const std::function<const char*(const char*)>& getenvFn) {
  auto usable = [](const char* v) { return v && v[0] == '/'; };
  const char* data = getenvFn("XDG_DATA_HOME");
  if (usable(data)) return std::string(data) + "/quillbarrow/preferences.json";
  const char* home = getenvFn("HOME");
  if (usable(home)) return std::string(home) + "/.local/share/quillbarrow/preferences.json";
  return std::nullopt;
}

std::optional<std::string_view> prefsJsonProblem(std::string_view bytes) {
  if (bytes.empty()) return "empty";
  if (!isValidUtf8(bytes)) return "not-utf8";
  boost::system::error_code ec;
  const boost::json::value parsed = parsePrefsJson(bytes, ec);
  if (ec) return "not-json";
  if (!parsed.is_object()) return "not-object";
  for (const auto& member : parsed.get_object()) {
    if (member.value().is_null()) return "null-value";
  }
  return std::nullopt;
}

namespace prefs_detail {

bool sameBytes(std::string_view a, std::string_view b) noexcept { return a.size() == b.size() && a == b; }

void writeAtomicSync(const std::string& file, std::string_view bytes) {
  // One rename over the file: the old content stays whole until the new one
  // is complete on disk, and a failed rename leaves it as it was.
  writeStateFile(file, bytes);
}

std::optional<std::string> moveAside(const std::string& file, AppLog& log) {
  const std::string stamp = copyStamp();
  std::uint64_t next = 1;
  {
    const auto copies = listCopies(file);
    if (!copies.empty()) next = copies.back().number + 1;
  }
  std::string target = copyName(file, next, stamp);
  while (exists(target)) target = copyName(file, ++next, stamp);
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) {
    log.write("prefs: could not move " + baseName(file) + " aside (" +
              errorTypeName(fs::filesystem_error("rename", ec)) + ")");
    return std::nullopt;
  }
  try {
    syncDirectory(directoryOf(file));
  } catch (const std::exception&) {
    // The rename stands; a later write syncs the folder again.
  }
  auto copies = listCopies(file);
  for (std::size_t i = 0; copies.size() - i > kCopiesKept; ++i) {
    std::error_code ignored;
    fs::remove(copies[i].path, ignored);
  }
  return baseName(target);
}

}  // namespace prefs_detail

PrefsRepair repairPrefsFile(const std::string& file, AppLog& log, const PrefsPause& pause) {
  try {
    if (!exists(file)) return PrefsRepair::none;
    if (!problemOf(file)) return PrefsRepair::none;
    // The store of another instance may be writing it: look again shortly.
    (pause ? pause : PrefsPause(sleepFor))(std::chrono::milliseconds(200));
    if (!exists(file)) return PrefsRepair::none;
    const auto problem = problemOf(file);
    if (!problem) return PrefsRepair::none;
    const auto copy = prefs_detail::moveAside(file, log);
    if (!copy) return PrefsRepair::none;
    const std::string head =
        "prefs: " + baseName(file) + " damaged (" + std::string(*problem) + "), moved to " + *copy;
    const std::string backup = file + ".bak";
    std::optional<std::string> good;
    if (exists(backup)) {
      // One that cannot be read is no good copy: the file is already aside.
      good = readCompanion(backup, log);
      if (good && prefsJsonProblem(*good)) good.reset();
    }
    if (good) {
      prefs_detail::writeAtomicSync(file, *good);
      log.write(head + ", restored last good backup");
      return PrefsRepair::restoredBackup;
    }
    log.write(head + ", starting with defaults");
    return PrefsRepair::movedAside;
  } catch (const std::exception& e) {
    log.write("prefs: pre-flight failed (" + errorTypeName(e) + ")");
    return PrefsRepair::none;
  }
}

void backupPrefsFile(const std::string& file, AppLog& log) {
  try {
    if (!exists(file)) return;
    const auto bytes = readPrefsBytes(file);
    // A damaged or half-written file never becomes the last good copy.
    if (!bytes || prefsJsonProblem(*bytes)) return;
    const std::string backup = file + ".bak";
    if (exists(backup)) {
      // One that cannot be read differs: it is replaced.
      const auto old = readCompanion(backup, log);
      if (old && prefs_detail::sameBytes(*old, *bytes)) return;
    }
    // Written to a ".bak.tmp." temporary and renamed over ".bak": when the rename fails
    // the old last good copy stays where it was.
    writeStateFile(backup, *bytes);
  } catch (const std::exception& e) {
    log.write("prefs: backup failed (" + errorTypeName(e) + ")");
  }
}

void forgetPrefsCopies(const std::string& file, AppLog& log) {
  const std::string name = baseName(file);
  const std::string corrupt = name + std::string(kCorruptInfix);
  int removed = 0;
  try {
    std::vector<std::string> doomed;
    for (const auto& entry : fs::directory_iterator(directoryOf(file))) {
      const std::string n = entry.path().filename().string();
      // Each write has a temporary name of its own: ".tmp." or ".bak.tmp."
      // and a random suffix (the bare names are of earlier versions).
      if (n == name + ".bak" || n == name + ".bak.tmp" || n == name + ".tmp" || n.rfind(corrupt, 0) == 0 ||
          n.rfind(name + ".tmp.", 0) == 0 || n.rfind(name + ".bak.tmp.", 0) == 0) {
        doomed.push_back(entry.path().string());
      }
    }
    for (const auto& path : doomed) {
      std::error_code ec;
      if (fs::remove(path, ec)) {
        ++removed;
      } else if (ec) {
        log.write("prefs: could not delete a copy (" + errorTypeName(fs::filesystem_error("remove", ec)) +
                  ")");
      }
    }
  } catch (const std::exception& e) {
    log.write("prefs: copy cleanup failed (" + errorTypeName(e) + ")");
  }
  if (removed > 0) log.write("prefs: logout removed " + std::to_string(removed) + " backup/corrupt copies");
}

std::shared_ptr<Preferences> openPrefsGuarded(const std::optional<std::string>& file,
                                              const PrefsGuardHooks& hooks, AppLog& log) {
  auto openStore = [&]() -> std::shared_ptr<Preferences> {
    if (hooks.open) return hooks.open();
    if (!file)
      throw std::system_error(ENOENT, std::generic_category(), "no support folder for the preferences");
    return FilePreferences::open(*file);
  };
  auto attempt = [&](const char* label) -> std::shared_ptr<Preferences> {
    try {
      auto store = openStore();
      if (store) return store;
      log.write(std::string("prefs: ") + label + " failed (none)");
    } catch (const std::exception& e) {
      log.write(std::string("prefs: ") + label + " failed (" + errorTypeName(e) + ")");
    } catch (...) {
      log.write(std::string("prefs: ") + label + " failed (unknown)");
    }
    return nullptr;
  };
  if (file) repairPrefsFile(*file, log, hooks.pause);
  auto store = attempt("load");
  if (!store) store = attempt("load retry");
  if (!store && file && repairPrefsFile(*file, log, hooks.pause) != PrefsRepair::none) {
    store = attempt("load after repair");
  }
  if (!store) {
    log.write("prefs: using in-memory settings for this run");
    if (hooks.useMemoryStore) hooks.useMemoryStore();
    return std::make_shared<MemoryPreferences>();
  }
  if (file && hooks.afterFirstFrame) {
    const std::string path = *file;
    AppLog* sink = &log;
    hooks.afterFirstFrame([path, sink] { backupPrefsFile(path, *sink); });
  }
  return store;
}

}  // namespace qb
