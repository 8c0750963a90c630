#include "helper/engine/kill_switch/file_kill_switch_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "helper/util/root_file.hpp"
#include "helper/util/unique_fd.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwKillSwitchFileError(int error, const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(error, std::generic_category()));
}

// Whether anything, a link included, is at `path`; never follows a link.
bool killSwitchFileExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throwKillSwitchFileError(errno, "cannot check", path);
}

// Removes what is at `path` (a link itself, never its target).
void deleteKillSwitchFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwKillSwitchFileError(errno, "cannot delete", path);
}

std::string parentOf(const std::string& path) {
  auto parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

namespace {

// A record of a lift counts only as the helper writes it: a regular file of
// root's, not a link.
bool liftRecorded(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0;
}

}  // namespace

FileKillSwitchStore::FileKillSwitchStore(std::string intentPath, std::string rulesPath,
                                         RenderRules renderRules, std::string liftedPath)
    : _intentPath(std::move(intentPath)),
      _rulesPath(std::move(rulesPath)),
      _marker(parentOf(_intentPath) + "/killswitch-clear-pending"),
      _renderRules(std::move(renderRules)),
      _liftedPath(std::move(liftedPath)) {}

boost::asio::awaitable<void> FileKillSwitchStore::save(KillSwitchIntent intent) {
  if (killSwitchFileExists(_marker)) deleteKillSwitchFile(_marker);
  // An old lift must not cancel the new intent at the next start.
  if (!_liftedPath.empty() && killSwitchFileExists(_liftedPath)) deleteKillSwitchFile(_liftedPath);
  _writeAtomic(_rulesPath, _renderRules(intent.rules));
  _writeAtomic(_intentPath, json::write(intent.toJson()));
  co_return;
}

boost::asio::awaitable<std::optional<KillSwitchIntent>> FileKillSwitchStore::load() {
  if (killSwitchFileExists(_marker)) {
    // A clear was begun: the user asked for the block to go, so whatever it
    // left behind goes too, and no block comes back.
    try {
      _removeAll();
      deleteKillSwitchFile(_marker);
      syncDirectory(parentOf(_marker));
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }
  if (liftRecorded(_liftedPath)) {
    // The user lifted the block and the intent could not be removed then:
    // the lift holds. What is left goes when it can; the record stays until
    // it has.
    try {
      _removeAll();
      syncDirectory(parentOf(_intentPath));
      deleteKillSwitchFile(_liftedPath);
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }
  if (!killSwitchFileExists(_intentPath)) co_return std::nullopt;
  co_return KillSwitchIntent::fromText(_readIntentText());
}

boost::asio::awaitable<void> FileKillSwitchStore::clear() {
  bool any = false;
  for (const auto& path : _all()) any = any || killSwitchFileExists(path);
  if (!any) co_return;
  try {
    writeRootFile(_marker, "");
  } catch (const std::exception&) {
    // Without the marker the clear still goes ahead; only its crash safety
    // is lost.
  }
  try {
    _removeAll();
    syncDirectory(parentOf(_intentPath));
  } catch (...) {
    _recordLift();
    throw;
  }
  deleteKillSwitchFile(_marker);
  syncDirectory(parentOf(_marker));
  if (!_liftedPath.empty() && killSwitchFileExists(_liftedPath)) deleteKillSwitchFile(_liftedPath);
}

void FileKillSwitchStore::_recordLift() const {
  if (_liftedPath.empty()) return;
  try {
    writeRootFile(_liftedPath, "lifted\n");
  } catch (const std::exception&) {
    // Nowhere to say it: the clear's own failure is what the caller hears.
  }
}

void FileKillSwitchStore::_writeAtomic(const std::string& path, const std::string& text) const {
  const fs::path directory = fs::path(path).parent_path();
  if (!directory.empty() && !fs::exists(directory)) {
    fs::create_directories(directory);
    if (::chmod(directory.c_str(), 0700) != 0)
      throwKillSwitchFileError(errno, "cannot set the mode of", directory);
  }
  writeRootFile(path, text, 0600);
}

std::vector<std::string> FileKillSwitchStore::_all() const {
  return {_rulesPath, _rulesPath + ".tmp", _intentPath, _intentPath + ".tmp"};
}

void FileKillSwitchStore::_removeAll() const {
  std::exception_ptr first;
  for (const auto& path : _all()) {
    try {
      if (killSwitchFileExists(path)) deleteKillSwitchFile(path);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::string FileKillSwitchStore::_readIntentText() const {
  // No following of a planted link, no hanging on a planted pipe.
  UniqueFd fd(::open(_intentPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) throwKillSwitchFileError(ELOOP, "kill switch intent is a link", _intentPath);
    throwKillSwitchFileError(errno, "cannot open the kill switch intent", _intentPath);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throwKillSwitchFileError(errno, "cannot read the kill switch intent", _intentPath);
  if (!S_ISREG(st.st_mode)) {
    throwKillSwitchFileError(EINVAL, "kill switch intent is not a regular file", _intentPath);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwKillSwitchFileError(errno, "cannot read the kill switch intent", _intentPath);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxIntentBytes) {
      throwKillSwitchFileError(EFBIG, "kill switch intent is larger than it can be", _intentPath);
    }
  }
  return text;
}

}  // namespace qb::helper
