#pragma once

// What the app tells the account service about the device: a stable id, the
// device form, model and OS version. Loaded once at start-up from the native
// runner, with an id kept in a file as fallback.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/engine/native_channel.hpp"

namespace qb {

inline constexpr std::string_view kSystemChannel = "net.quillbarrow/system";

struct DeviceInfo {
  std::string deviceId;  // 40 lower-case hex digits, or empty
  std::string form = "desktop";
  std::string model;
  std::string osVersion;
  std::string install = "website";

  // "device_id", "form", "model", "os_version", "install", each only when
  // its value is not empty.
  std::vector<std::pair<std::string, std::string>> toQuery() const;

  // The runner's "deviceInfo" answer (anything that is not a map counts as
  // an empty one); `fileId` gives the id when the runner has no valid one.
  static DeviceInfo fromRunner(const boost::json::value& answer, const std::function<std::string()>& fileId);
};

// "^[0-9a-f]{40}$".
bool isDeviceId(std::string_view text) noexcept;

// "$XDG_DATA_HOME/quillbarrow", else "$HOME/.local/share/quillbarrow"; none
// when neither variable is set and non-empty.
std::optional<std::string> deviceDataDir();

// The id in "device_id" of the data folder, or a fresh one written there
// through "device_id.tmp"; empty when no folder is known or writing fails.
std::string fileDeviceId();
std::string fileDeviceId(const std::optional<std::string>& dataDir);

// Asks the runner on its "system" channel (3 s at most), then fills the gaps.
boost::asio::awaitable<DeviceInfo> loadDeviceInfo(NativeChannel& system);

}  // namespace qb
