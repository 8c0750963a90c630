/*
 * Turns environment variables into a HelperConfig, starting from the defaults and replacing a
 * field only when its value passes the checks. Values that are refused, and some that are taken
 * but risky, add a line to the warnings, which the caller can log later. The path, folder and
 * switch readers share that list and the same getenv function, so the whole reading can run on a
 * made-up environment.
 */
#include "helper/app/helper_config.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "qb_core/util/ascii.hpp"

namespace qb::helper {

// Reads sign, prefix and digits in that order, so "-0x10" gives -16. A bare "0x" is too short for
// the prefix rule, is read as decimal and fails at the x.
std::optional<std::int64_t> parseEnvInteger(std::string_view text) {
  text = trimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // from_chars takes no minus for an unsigned type, so a second sign as in "+-5" is refused. It
  // must also reach the end of the text, or "12ab" would pass as 12.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Keeps the cast and the negation below within range. The price is that the lowest 64-bit value,
  // whose magnitude is one above INT64_MAX, gives none.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  const std::string lower = lowerAscii(text);
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info") return LogLevel::info;
  if (lower == "warn") return LogLevel::warn;
  if (lower == "error") return LogLevel::error;
  return std::nullopt;
}

std::string shownEnvValue(std::string_view value) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (char c : value.substr(0, kShown)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (value.size() > kShown) out += "... (" + std::to_string(value.size()) + " bytes)";
  return "\"" + out + "\"";
}

HelperConfig HelperConfig::fromEnvironment() {
  return fromEnvironment([](const char* name) -> std::optional<std::string> {
    // Only a null pointer means unset; a variable set to nothing comes back as an empty string,
    // which the path reader reports.
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

namespace {

// A directory or socket path: absolute and of a usable length, else the
// default with a warning.
void readConfigPath(const HelperConfig::Getenv& getenv, const char* name, std::size_t maxLength,
                    std::string& target, std::vector<std::string>& warnings) {
  auto v = getenv(name);
  if (!v) return;
  const char* why = nullptr;
  // The empty case has to come first, as front() on an empty string is undefined.
  if (v->empty())
    why = "is empty";
  else if (v->front() != '/')
    why = "is not an absolute path";
  else if (v->size() > maxLength)
    why = "is too long";
  if (!why) {
    target = *v;
    return;
  }
  // target still holds its default here, so the warning names the path that will really be used.
  warnings.push_back(std::string(name) + "=" + shownEnvValue(*v) + " " + why + ": using " + target);
}

// A configured folder of the helper's own (run or state): one that exists
// already must be root's and closed to others' writes, since the helper
// keeps secrets and the kill switch's word in it and changes no mode of a
// folder it did not make. Else the default, with a warning.
void readConfigFolder(const HelperConfig::Getenv& getenv, const char* name, std::string& target,
                      std::vector<std::string>& warnings) {
  // Kept to restore the default if the folder is refused, and to see whether the path reader
  // changed anything.
  const std::string before = target;
  readConfigPath(getenv, name, HelperConfig::kMaxPathLength, target, warnings);
  // Unset, refused or equal to the default: there is no configured folder to check.
  if (target == before) return;
  struct stat st {};
  // stat follows symbolic links, so the checks below judge the folder a link points to.
  if (::stat(target.c_str(), &st) != 0) return;  // made by the helper, with its own modes
  const char* why = nullptr;
  if (!S_ISDIR(st.st_mode))
    why = "is not a folder";
  else if (st.st_uid != 0)
    why = "is a folder that is not root's";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "is a folder that others can write";
  if (!why) return;
  warnings.push_back(std::string(name) + "=" + shownEnvValue(target) + " " + why + ": using " + before);
  target = before;
}

// On only when exactly "1"; a value that is neither "1" nor "0" is noted.
bool readConfigSwitch(const HelperConfig::Getenv& getenv, const char* name,
                      std::vector<std::string>& warnings) {
  auto v = getenv(name);
  if (!v) return false;
  // The text is compared as it stands: "true" or "1 " leaves the switch off and adds a warning.
  if (*v == "1") return true;
  if (*v != "0") warnings.push_back(std::string(name) + "=" + shownEnvValue(*v) + " is not \"1\": off");
  return false;
}

}  // namespace

HelperConfig HelperConfig::fromEnvironment(const Getenv& getenv) {
  HelperConfig c;
  // Refers to the list inside c, so the readers below add straight to the result.
  auto& w = c.warnings;
  readConfigPath(getenv, "QUILLBARROW_SOCKET", kMaxSocketPathLength, c.socketPath, w);
  readConfigPath(getenv, "QUILLBARROW_SOFTETHER_DIR", kMaxPathLength, c.softetherDir, w);
  readConfigFolder(getenv, "QUILLBARROW_RUN_DIR", c.runDir, w);
  readConfigFolder(getenv, "QUILLBARROW_STATE_DIR", c.stateDir, w);

  if (auto v = getenv("QUILLBARROW_LOG_LEVEL")) {
    if (auto level = parseLogLevel(*v))
      c.logLevel = *level;
    else
      w.push_back("QUILLBARROW_LOG_LEVEL=" + shownEnvValue(*v) + " is no level name: using info");
  }

  if (auto v = getenv("QUILLBARROW_MIN_UID")) {
    // A number below 1000 is still applied; the warning only makes it visible.
    if (auto uid = parseEnvInteger(*v)) {
      c.peerPolicy.minUid = *uid;
      // Below 1000 are system accounts (daemons, nobody's services): any of
      // them can then drive the VPN.
      if (*uid < 1000)
        w.push_back("QUILLBARROW_MIN_UID=" + shownEnvValue(*v) +
                    " is below 1000: system accounts may control the VPN");
    } else {
      w.push_back("QUILLBARROW_MIN_UID=" + shownEnvValue(*v) + " is not an integer: using 1000");
    }
  }
  if (auto v = getenv("QUILLBARROW_ALLOWED_UIDS")) {
    std::string_view rest(*v);
    std::size_t dropped = 0;
    // Takes one piece per round up to the next comma. "1000, abc,,1001" adds 1000 and 1001 and
    // counts one dropped entry, since blank pieces are passed over silently.
    for (;;) {
      const auto comma = rest.find(',');
      const auto piece = rest.substr(0, comma);
      if (auto uid = parseEnvInteger(piece))
        c.peerPolicy.allowedUids.insert(*uid);
      else if (!trimAscii(piece).empty())
        ++dropped;
      // Without a further comma, piece was the whole rest, and this was the last round.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (dropped > 0)
      w.push_back("QUILLBARROW_ALLOWED_UIDS: " + std::to_string(dropped) +
                  " entries that are not integers left out");
  }
  c.peerPolicy.allowUnknownPeer = readConfigSwitch(getenv, "QUILLBARROW_ALLOW_UNKNOWN_PEER", w);
  c.allowAnyHost = readConfigSwitch(getenv, "QUILLBARROW_ALLOW_ANY_HOST", w);
  c.allowNoRpcGuard = readConfigSwitch(getenv, "QUILLBARROW_ALLOW_NO_RPC_GUARD", w);

  if (auto v = getenv("QUILLBARROW_MANAGEMENT_PORT")) {
    auto port = parseEnvInteger(*v);
    // The range is checked on the 64-bit number before the cast to int, so a huge value cannot
    // wrap round into a valid port.
    if (port && *port >= 1 && *port <= 65535)
      c.managementPort = static_cast<int>(*port);
    else
      w.push_back("QUILLBARROW_MANAGEMENT_PORT=" + shownEnvValue(*v) + " is not a port: using " +
                  std::to_string(kDefaultManagementPort));
  }
  return c;
}

}  // namespace qb::helper
