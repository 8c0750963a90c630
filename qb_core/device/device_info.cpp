/*
 * Collects the device description sent to the account service. loadDeviceInfo asks the native
 * runner, fromRunner checks the answer and fills its gaps, and the id falls back to one kept in
 * the data folder. Failures on the way end in defaults or an empty id rather than an exception,
 * and toQuery leaves empty values out.
 */
#include "qb_core/device/device_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/secure_random.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {

namespace {

// An unset variable and an empty one look the same to the callers.
std::string nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Each of the 20 random bytes becomes two digits, high half first (0xa7 gives "a7"), which makes
// the 40 that isDeviceId demands.
std::string randomId() {
  std::array<std::uint8_t, 20> bytes{};
  secureRandom().fill(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Writes the id to a temporary file, syncs it and renames it over "device_id", so a reader finds
// the old content or the whole new id, never a part. The old file is untouched when a step before
// the rename fails.
bool writeId(const std::filesystem::path& dir, const std::string& id) {
  std::filesystem::create_directories(dir);
  const auto tmp = dir / "device_id.tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that already exists, links included, which is why a leftover temporary
  // file is unlinked first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size()) && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is released even after a failed write, and its own
  // failure counts too.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), (dir / "device_id").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool isDeviceId(std::string_view text) noexcept {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<std::pair<std::string, std::string>> DeviceInfo::toQuery() const {
  std::vector<std::pair<std::string, std::string>> q;
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) q.emplace_back(key, value);
  };
  add("device_id", deviceId);
  add("form", form);
  add("model", model);
  add("os_version", osVersion);
  add("install", install);
  return q;
}

DeviceInfo DeviceInfo::fromRunner(const boost::json::value& answer,
                                  const std::function<std::string()>& fileId) {
  const auto* map = json::readObject(&answer);
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto s = json::readString(json::get(map, key));
    if (!s) return std::nullopt;
    return std::string(trimAscii(*s));
  };
  DeviceInfo info;
  auto id = text("deviceId");
  // `fileId` is called only when the runner's id is missing or malformed, so a good answer creates
  // no file.
  info.deviceId = id && isDeviceId(*id) ? *id : fileId();
  auto form = text("form");
  info.form = form && (*form == "phone" || *form == "tablet" || *form == "tv" || *form == "desktop")
                  ? *form
                  : "desktop";
  info.model = text("model").value_or("");
  info.osVersion = text("osVersion").value_or("");
  info.install = "website";
  return info;
}

std::optional<std::string> deviceDataDir() {
  if (auto xdg = nonEmptyEnv("XDG_DATA_HOME"); !xdg.empty()) return xdg + "/quillbarrow";
  if (auto home = nonEmptyEnv("HOME"); !home.empty()) return home + "/.local/share/quillbarrow";
  return std::nullopt;
}

std::string fileDeviceId() { return fileDeviceId(deviceDataDir()); }

std::string fileDeviceId(const std::optional<std::string>& dataDir) {
  if (!dataDir) return "";
  try {
    const std::filesystem::path dir(*dataDir);
    // Read without waiting and without following a link; anything longer,
    // or anything but a regular file, is no id and is replaced.
    std::optional<std::string> text;
    // The inner catch turns a failed read into "no id yet", so a fresh one is still written; the
    // outer one covers creating the folder and the random source.
    try {
      text = readOwnFileBytes(dir / "device_id", 4096);
    } catch (const std::exception&) {
      text.reset();
    }
    if (text) {
      auto id = std::string(trimAscii(*text));
      if (isDeviceId(id)) return id;
    }
    auto id = randomId();
    // An id that could not be stored is not used, as the next start would make up a different one.
    return writeId(dir, id) ? id : "";
  } catch (...) {
    return "";
  }
}

boost::asio::awaitable<DeviceInfo> loadDeviceInfo(NativeChannel& system) {
  // Stays null when the call throws or brings no result within the time, and fromRunner reads null
  // as an answer without fields.
  boost::json::value answer;
  try {
    auto r = co_await rt::tryWithTimeout(system.invokeMethod("deviceInfo", {}), std::chrono::seconds(3));
    if (r) answer = std::move(*r);
  } catch (...) {
  }
  co_return DeviceInfo::fromRunner(answer, [] { return fileDeviceId(); });
}

}  // namespace qb
