/*
 * Finds the active power profile by trying three sources in turn, where the first to give a
 * reading wins. The bus daemon is asked through a busctl child process and its answer is parsed
 * from text, while the other two sources are read from files. A command that cannot run or a file
 * that cannot be read yields no reading rather than an error, which passes the question on to the
 * next source. The object remembers which bus name answered last, so later calls start with it.
 */
#include "helper/client/power_profile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// Consumes one or more blanks at the front of `s`.
bool skipBlanks(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isAsciiBlank(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// The first `count` characters (not bytes) of UTF-8 `text`.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // A byte of the form 10xxxxxx continues a character, so the cut never splits one: two characters
  // of "aéb" take three bytes.
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The file's text trimmed, or none when it cannot be read.
std::optional<std::string> fileText(DeviceFiles& files, const std::string& path) {
  // An empty file still gives a text, the empty one; only a read that throws gives none.
  try {
    return std::string(trimAscii(files.read(path)));
  } catch (...) {
    return std::nullopt;
  }
}

// The fields of `text` between runs of blanks.
std::vector<std::string_view> blankFields(std::string_view text) {
  // The fields are views into `text`, which must outlive them.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isAsciiBlank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::optional<std::string> parseBusctlProfile(std::string_view text) {
  std::string_view s = text;
  // For 'v s "balanced"' this drops the "v" and its blank, the steps below take the "s", the blank
  // and the quote, and "balanced" remains. An empty name, or anything but blanks after the closing
  // quote, gives none.
  if (s.size() >= 2 && s[0] == 'v' && isAsciiBlank(s[1])) {
    s.remove_prefix(1);
    skipBlanks(s);
  }
  if (s.empty() || s[0] != 's') return std::nullopt;
  s.remove_prefix(1);
  if (!skipBlanks(s)) return std::nullopt;
  if (s.empty() || s[0] != '"') return std::nullopt;
  s.remove_prefix(1);
  auto close = s.find('"');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  std::string name(s.substr(0, close));
  s.remove_prefix(close + 1);
  skipBlanks(s);
  if (!s.empty()) return std::nullopt;
  return name;
}

bool systemBusMayAnswer(const std::optional<std::string>& address, const std::string& socketPath) {
  if (address && !address->empty()) return true;
  struct stat st {};
  // Only ENOENT proves that nothing is there; after any other failure the bus may still answer. A
  // symbolic link counts even when its target is missing, since lstat does not follow it.
  return ::lstat(socketPath.c_str(), &st) == 0 || errno != ENOENT;
}

bool systemBusMayAnswer() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return systemBusMayAnswer(address ? std::optional<std::string>(address) : std::nullopt);
}

asio::awaitable<std::optional<bool>> LinuxPowerSave::read() {
  auto reading = co_await readProfile();
  if (!reading) co_return std::nullopt;
  // An active but unrecognised profile reads as false here, not as none.
  co_return reading->profile == PowerProfile::powerSaver;
}

asio::awaitable<std::optional<PowerProfileReading>> LinuxPowerSave::readProfile() {
  if (auto daemon = co_await _profilesDaemon()) co_return daemon;
  if (auto tlp = _tlp()) co_return tlp;
  co_return _tuned();
}

asio::awaitable<std::optional<PowerProfileReading>> LinuxPowerSave::_profilesDaemon() {
  // No bus to ask: no program started for a certain failure.
  if (_busCheck && !_busCheck()) co_return std::nullopt;
  // With 1 preferred the order is 1, 0, so a machine with only the older name pays for the failed
  // first call once.
  const int order[2] = {_preferred, 1 - _preferred};
  for (int candidate : order) {
    const BusCandidate& bus = kBusCandidates[static_cast<std::size_t>(candidate)];
    // The bus name is given twice, as the destination and as the interface that holds the
    // property. With auto-start off, asking does not launch the daemon.
    std::vector<std::string> args{"--system",
                                  "--auto-start=no",
                                  "--timeout=2",
                                  "call",
                                  std::string(bus.busName),
                                  std::string(bus.objectPath),
                                  "org.freedesktop.DBus.Properties",
                                  "Get",
                                  "ss",
                                  std::string(bus.busName),
                                  "ActiveProfile"};
    RunOptions options;
    options.timeout = kBusCallLimit;
    CommandResult result;
    try {
      result = co_await _runner.run("busctl", std::move(args), std::move(options));
    } catch (...) {
      // A run that throws ends the bus attempt at once, whereas a command that merely fails moves
      // on to the other name.
      co_return std::nullopt;
    }
    if (!result.ok()) continue;
    // Set before the answer is parsed: a name that replied stays preferred even when its reply is
    // unusable, and the other name is then not asked.
    _preferred = candidate;

    auto name = parseBusctlProfile(trimAscii(result.output));
    if (!name) co_return std::nullopt;
    PowerProfile profile;
    if (*name == "power-saver") {
      profile = PowerProfile::powerSaver;
    } else if (*name == "balanced") {
      profile = PowerProfile::balanced;
    } else if (*name == "performance") {
      profile = PowerProfile::performance;
    } else {
      co_return std::nullopt;
    }
    co_return PowerProfileReading{profile, "power-profiles-daemon:" + *name};
  }
  co_return std::nullopt;
}

std::optional<PowerProfileReading> LinuxPowerSave::_tlp() {
  auto text = fileText(_files, "/run/tlp/last_pwr");
  if (!text) return std::nullopt;
  auto fields = blankFields(*text);
  if (fields.size() == 1) {
    // The older format holds only the power source.
    if (fields[0] == "0" || fields[0] == "1") {
      // The power source says nothing about saving, so either value is reported as balanced.
      return PowerProfileReading{PowerProfile::balanced, "tlp-legacy:" + std::string(fields[0])};
    }
    return std::nullopt;
  }
  if (fields.size() != 2) return std::nullopt;
  PowerProfile profile;
  // Only the first of the two fields decides: "2 1" gives powerSaver with the source "tlp:2".
  if (fields[0] == "2") {
    profile = PowerProfile::powerSaver;
  } else if (fields[0] == "1") {
    profile = PowerProfile::balanced;
  } else if (fields[0] == "0") {
    profile = PowerProfile::performance;
  } else {
    return std::nullopt;
  }
  return PowerProfileReading{profile, "tlp:" + std::string(fields[0])};
}

std::optional<PowerProfileReading> LinuxPowerSave::_tuned() {
  // Only a running daemon's profile is in force.
  if (!fileText(_files, "/run/tuned/tuned.pid")) return std::nullopt;
  auto text = fileText(_files, "/etc/tuned/active_profile");
  if (!text || text->empty()) return std::nullopt;
  PowerProfile profile = PowerProfile::unknown;
  // The name is searched for parts, so "laptop-battery-powersave" is a power saver. The order
  // settles names with several matches: "powersave" beats "performance", which beats "balanced".
  // Without a match the reading is still returned, as unknown.
  if (text->find("powersave") != std::string::npos) {
    profile = PowerProfile::powerSaver;
  } else if (text->find("performance") != std::string::npos) {
    profile = PowerProfile::performance;
  } else if (text->find("balanced") != std::string::npos) {
    profile = PowerProfile::balanced;
  }
  return PowerProfileReading{profile, "tuned:" + firstCharacters(*text, 48)};
}

}  // namespace qb::helper
