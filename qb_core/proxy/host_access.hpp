#pragma once

// The one way in which the desktop proxy sources reach the host: files and
// folders (under a root, "" on a real desktop), the gsettings program, direct
// HTTP fetches of PAC and WPAD scripts, and the environment. Holds settings
// only; no operation throws.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/proxy/proxy_parsers.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/app_log.hpp"
#include "qb_core/util/program_call.hpp"

namespace qb {

inline constexpr std::chrono::seconds kHostFetchLimit{5};
inline constexpr std::size_t kHostFetchBodyLimit = 524288;
inline constexpr std::chrono::seconds kHostRunLimit{3};
// Settings files are small; a larger one is not a settings file.
inline constexpr std::size_t kHostFileLimit = 4 * 1024 * 1024;
// A folder of profiles or policies with more entries is read only this far.
inline constexpr std::size_t kHostListLimit = 1024;

struct HostAccessOptions {
  // Prefixed to every file and folder path read; lists give paths without it.
  std::string root;
  // The environment read; none: the process's own at each call.
  std::optional<ProxyEnvironment> environment;
  // How `gsettings` runs: the program's own runner, handed in
  // (process/program_call.hpp). None: the GNOME settings are not read.
  ProgramCall gsettings;
  rt::LoopClock::duration fetchLimit = kHostFetchLimit;
  std::size_t fetchBodyLimit = kHostFetchBodyLimit;
  rt::LoopClock::duration runLimit = kHostRunLimit;
  // PEM roots trusted for https fetches besides the system's.
  std::vector<std::string> extraRootsPem;
  // Told when a fetch drops the user information of a URL; null: nobody.
  std::shared_ptr<AppLog> log;
};

class HostAccess {
 public:
  explicit HostAccess(HostAccessOptions options = {});

  // The body of a 200 answer to a direct GET of an http or https URL (the
  // scheme in any case; a user and password in it are not sent), decoded as
  // UTF-8 with malformed sequences replaced; none for anything else, a body
  // over the limit or an exchange over the time limit.
  boost::asio::awaitable<std::optional<std::string>> fetch(std::string url) const;
  // A regular file's whole text; none when missing, not a regular file, too
  // large or not valid UTF-8.
  boost::asio::awaitable<std::optional<std::string>> readFile(std::string path) const;
  // The paths of a folder's direct entries in the file system's order; empty
  // when it is missing or unreadable.
  boost::asio::awaitable<std::vector<std::string>> list(std::string folder) const;
  // Standard output of `gsettings args...` when it exits 0 within the limit.
  boost::asio::awaitable<std::optional<std::string>> run(std::vector<std::string> args) const;
  // HOME, else USERPROFILE, else HOMEPATH.
  std::optional<std::string> home() const;
  ProxyEnvironment environment() const;
  // A variable of `environment()`, none when unset.
  std::optional<std::string> variable(const std::string& name) const;

 private:
  std::string _rooted(const std::string& path) const;
  HostAccessOptions _options;
};

}  // namespace qb
