#pragma once

// The guard around the preferences file. Before the store opens it checks the
// file and, when it is damaged, moves it aside and puts back the last good
// copy; it retries the opening and, as a last resort, gives the run an empty
// store in memory. After the first frame it refreshes the last good copy; at
// logout it deletes every copy. None of these throws: each failure is one log
// line that begins "prefs: " and names only the error's type.
//
// Companions of the file, in its folder: ".bak" (the last good copy),
// ".bak.tmp.XXXXXXXXXXXX" (while that copy is written), ".tmp.XXXXXXXXXXXX"
// (while a copy is put back or the store writes; each write with random
// digits of its own), ".corrupt-NNNN-YYYYMMDDTHHMMSSZ" (damaged files moved
// aside, at most 3 kept). Besides the five problems of prefsJsonProblem, a
// file past the store's cap of 16 MiB is damaged as "too-large" and one that
// is no regular file (a FIFO, a device) as "not-regular".

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/util/app_log.hpp"

namespace qb {

enum class PrefsRepair { none, restoredBackup, movedAside };

// A wait of the repair (the real one sleeps; tests pass their own).
using PrefsPause = std::function<void(std::chrono::milliseconds)>;

struct PrefsGuardHooks {
  // Runs a task once, after the first frame is drawn. Empty: the backup is
  // not taken this run.
  std::function<void(std::function<void()>)> afterFirstFrame;
  // Told that the run uses an empty store in memory from now on.
  std::function<void()> useMemoryStore;
  // Opens the store; throws when it cannot. Empty: the file store at the
  // file (and a failure when the file is unknown).
  std::function<std::shared_ptr<Preferences>()> open;
  PrefsPause pause;
};

// The preferences file: "preferences.json" in the support folder
// ($XDG_DATA_HOME/quillbarrow, else $HOME/.local/share/quillbarrow; a
// relative or empty folder counts as unset), or none without a folder.
std::optional<std::string> desktopPrefsFile(const std::function<const char*(const char*)>& getenvFn =
                                                [](const char* name) { return ::getenv(name); });

// Repairs the file, opens the store (with one retry and one try after a
// second repair), and falls back to a store in memory. Always gives a store.
std::shared_ptr<Preferences> openPrefsGuarded(const std::optional<std::string>& file,
                                              const PrefsGuardHooks& hooks, AppLog& log);

PrefsRepair repairPrefsFile(const std::string& file, AppLog& log, const PrefsPause& pause = {});
void backupPrefsFile(const std::string& file, AppLog& log);
void forgetPrefsCopies(const std::string& file, AppLog& log);

// "empty", "not-utf8", "not-json", "not-object", "null-value", tested in this
// order; none for healthy bytes.
std::optional<std::string_view> prefsJsonProblem(std::string_view bytes);

// The JSON parse every reader of the preferences file uses, so that the guard
// and the store agree on what is healthy. Sets `ec` on a format error.
boost::json::value parsePrefsJson(std::string_view bytes, boost::system::error_code& ec);

// The guard's inner steps, for its own use and its tests; nothing else
// names them.
namespace prefs_detail {

// Moves a damaged file aside; the copy's name without the folder, or none.
std::optional<std::string> moveAside(const std::string& file, AppLog& log);
// Puts bytes in place of a file (a sibling ".tmp." temporary, flush, rename,
// folder sync).
void writeAtomicSync(const std::string& file, std::string_view bytes);
bool sameBytes(std::string_view a, std::string_view b) noexcept;

}  // namespace prefs_detail

}  // namespace qb
