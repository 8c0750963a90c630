/*
 * Carries a lease from the DHCP client's event script to the waiting helper through a small text
 * file. On the hook side, runDhcpHook builds the record from the environment, checks the target
 * path and only then writes. On the helper side, parseLeaseFile turns the text back into a
 * DhcpLease, which acceptLease checks afterwards. The two sides share nothing but the LEASE_ keys,
 * so a key renamed in dhcpLeaseRecord must be renamed in parseLeaseFile too.
 */
#include "helper/platform/linux/net/dhcp_hook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <system_error>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/util/root_file.hpp"

extern char** environ;

namespace qb::helper {

namespace {

// A missing name and an empty value look the same to callers, which test only for empty.
std::string valueOf(const HookEnvironment& environment, std::string_view name) {
  auto it = environment.find(name);
  return it == environment.end() ? std::string() : it->second;
}

// The whole text must be a number that fits an int: "24" gives 24, while "24x", "" and an overflow
// give none. A minus sign is accepted, so "-5" gives -5.
std::optional<int> decimal(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string inQuotes(const std::string& path) { return "\"" + path + "\""; }

void writeLeaseFile(const std::string& target, const std::string& record) { writeRootFile(target, record); }

}  // namespace

HookEnvironment currentEnvironment() {
  HookEnvironment out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so a value may itself contain one; emplace keeps the first entry
    // when a name occurs twice.
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

namespace dhcp_hook_detail {

// The record holds one KEY=value per line, so a line break inside a value would otherwise start a
// line that parseLeaseFile reads as another key.
std::string oneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  boost::algorithm::trim(out);
  return out;
}

}  // namespace dhcp_hook_detail

std::optional<std::string> dhcpLeaseRecord(std::string_view event, const HookEnvironment& environment) {
  static constexpr std::array<std::string_view, 6> kEvents{"bound", "renew",  "BOUND",
                                                           "RENEW", "REBIND", "REBOOT"};
  bool known = false;
  for (auto name : kEvents) known = known || name == event;
  if (!known) return std::nullopt;
  std::string address = dhcp_hook_detail::oneLine(valueOf(environment, "ip"));
  if (address.empty()) return std::nullopt;
  std::string mask;
  // The first non-blank name wins. If all three are blank, LEASE_MASK is written empty and
  // parseLeaseFile falls back to 24.
  for (auto name : {"new_subnet_mask", "mask", "subnet"}) {
    mask = dhcp_hook_detail::oneLine(valueOf(environment, name));
    if (!mask.empty()) break;
  }
  std::string router = dhcp_hook_detail::oneLine(valueOf(environment, "router"));
  std::string dns = dhcp_hook_detail::oneLine(valueOf(environment, "dns"));
  return "LEASE_REASON=" + std::string(event) + "\nLEASE_IP=" + address + "\nLEASE_MASK=" + mask +
         "\nLEASE_ROUTER=" + router + "\nLEASE_DNS=" + dns + "\n";
}

std::optional<std::string> dhcpLeaseFileProblem(const std::string& path, bool checkOwner) {
  if (path.empty() || path[0] != '/') return "not an absolute path";
  std::size_t start = 0;
  // Checks the path part by part: "/run/../x" is refused at its second part, while the empty part
  // of a doubled slash passes.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    auto part = std::string_view(path).substr(start, end - start);
    if (part == ".." || part == ".") return "not a normal path";
    start = end + 1;
  }
  auto slash = path.rfind('/');
  if (slash + 1 == path.size()) return "not a file name";
  std::string directory = path.substr(0, slash);
  // For a file directly under the root, the text before the last slash is empty.
  if (directory.empty()) directory = "/";

  struct stat info {};
  // lstat has to come first, because stat follows a link and would describe the directory behind
  // it.
  if (::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return "directory is a symlink";
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "no such directory";
  // Any group or other permission bit refuses the directory: mode 0700 passes, 0750 does not.
  if ((info.st_mode & 077) != 0) return "directory is open to group or others";
  if (checkOwner && info.st_uid != 0) return "directory not owned by root";
  // A lease file that does not exist yet makes lstat fail, which is no problem here.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return "lease file is a symlink";
  return std::nullopt;
}

int runDhcpHook(const std::vector<std::string>& args, const HookEnvironment& environment,
                const std::function<void(std::string_view)>& errorLine) {
  std::string event = args.empty() ? std::string() : args[0];
  auto record = dhcpLeaseRecord(event, environment);
  // An event that carries no lease is normal, so it counts as success and leaves an earlier lease
  // file alone.
  if (!record) return 0;
  std::string target = valueOf(environment, "QB_DHCP_LEASE_FILE");
  if (auto problem = dhcpLeaseFileProblem(target, ::getuid() == 0)) {
    errorLine("quillbarrow-helper dhcp hook: refusing " + inQuotes(target) + ": " + *problem);
    return 1;
  }
  try {
    writeLeaseFile(target, *record);
  } catch (const std::exception& e) {
    errorLine("quillbarrow-helper dhcp hook: cannot write " + inQuotes(target) + ": " + e.what());
    return 1;
  }
  return 0;
}

std::optional<DhcpLease> parseLeaseFile(std::string_view text) {
  HookEnvironment values;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    // For a last line without a line feed this moves past the end of the text and ends the loop.
    start = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Assignment lets a later line replace an earlier one with the same key.
    values[boost::algorithm::trim_copy(std::string(line.substr(0, eq)))] =
        boost::algorithm::trim_copy(std::string(line.substr(eq + 1)));
  }
  std::string address = valueOf(values, "LEASE_IP");
  if (address.empty()) return std::nullopt;

  DhcpLease lease;
  lease.address = address;
  std::string mask = valueOf(values, "LEASE_MASK");
  lease.prefixLength = 24;
  if (!mask.empty()) {
    if (auto length = decimal(mask)) {
      lease.prefixLength = *length;
    } else if (auto fromMask = prefixFromNetmask(mask)) {
      lease.prefixLength = *fromMask;
    }
  }
  auto routers = words(valueOf(values, "LEASE_ROUTER"));
  if (!routers.empty()) lease.router = routers.front();
  lease.dnsServers = words(valueOf(values, "LEASE_DNS"));
  return lease;
}

std::optional<int> prefixFromNetmask(std::string_view netmask) {
  std::uint32_t bits = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto end = netmask.find('.', start);
    auto part = netmask.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // decimal alone would let a minus sign through, so each part must be digits first.
    bool digitsOnly = !part.empty();
    for (char c : part) digitsOnly = digitsOnly && c >= '0' && c <= '9';
    auto value = digitsOnly ? decimal(part) : std::nullopt;
    if (!value || *value > 255) return std::nullopt;
    bits = (bits << 8) | static_cast<std::uint32_t>(*value);
    ++parts;
    if (end == std::string_view::npos) break;
    // Stops before a fifth part would shift the first one out of the 32 bits.
    if (parts == 4) return std::nullopt;
    start = end + 1;
  }
  if (parts != 4) return std::nullopt;
  int ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones)) != 0) ++ones;
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;
  return ones;
}

}  // namespace qb::helper
