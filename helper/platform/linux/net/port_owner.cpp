#include "helper/platform/port_owner.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "helper/platform/linux/net/proc_net_tcp.hpp"
#include "helper/platform/linux/net/socket_diag.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

// A busy host has some thousands of sockets, well under this.
constexpr std::size_t kTableLimit = 32 * 1024 * 1024;
// Processes of one program's tree looked at; more is no VPN client.
constexpr std::size_t kTreeLimit = 512;

bool readBounded(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > kTableLimit) return false;
  }
  return true;
}

// The parent of process `pid` from its "stat" line; -1 when unreadable.
int parentOf(const fs::path& statPath) {
  std::ifstream in(statPath);
  std::string line;
  if (!std::getline(in, line)) return -1;
  // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks and brackets.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  int parent = -1;
  if (!(rest >> state >> parent)) return -1;
  return parent;
}

// The children of `pid` from the lists the kernel keeps for each of its
// threads; none when the host keeps no such lists.
std::optional<std::vector<int>> listedChildren(int pid, const std::string& procRoot) {
  std::error_code ec;
  std::vector<int> children;
  bool listed = false;
  const auto tasks = fs::path(procRoot) / std::to_string(pid) / "task";
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    if (!in) continue;
    listed = true;
    for (int child = 0; children.size() < kTreeLimit && in >> child;) children.push_back(child);
  }
  if (!listed) return std::nullopt;
  return children;
}

// `pid` and every process below it, from the children lists: a look at
// the client's few processes instead of the stat file of every process on
// the host.
std::optional<std::vector<int>> listedTree(int pid, const std::string& procRoot) {
  auto first = listedChildren(pid, procRoot);
  if (!first) return std::nullopt;
  std::vector<int> tree{pid};
  std::set<int> seen{pid};
  std::deque<int> next(first->begin(), first->end());
  while (!next.empty() && tree.size() < kTreeLimit) {
    const int current = next.front();
    next.pop_front();
    if (!seen.insert(current).second) continue;
    tree.push_back(current);
    // A process that ended meanwhile has no children left to look at.
    for (int child : listedChildren(current, procRoot).value_or(std::vector<int>{})) next.push_back(child);
  }
  return tree;
}

// `pid` and every process below it.
std::vector<int> processTree(int pid, const std::string& procRoot) {
  if (auto listed = listedTree(pid, procRoot)) return std::move(*listed);
  std::multimap<int, int> children;
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    int child = 0;
    auto [last, parseError] = std::from_chars(name.data(), name.data() + name.size(), child);
    if (parseError != std::errc() || last != name.data() + name.size()) continue;
    children.emplace(parentOf(it->path() / "stat"), child);
  }
  std::vector<int> tree;
  std::set<int> seen{pid};
  std::deque<int> next{pid};
  while (!next.empty() && tree.size() < kTreeLimit) {
    int current = next.front();
    next.pop_front();
    tree.push_back(current);
    auto [first, last] = children.equal_range(current);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) next.push_back(it->second);
    }
  }
  return tree;
}

std::set<std::uint64_t> socketInodes(const std::vector<int>& pids, const std::string& procRoot) {
  std::set<std::uint64_t> inodes;
  for (int pid : pids) {
    std::error_code ec;
    const auto fds = fs::path(procRoot) / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code linkError;
      auto target = fs::read_symlink(it->path(), linkError);
      if (linkError) continue;
      if (auto inode = socketInodeOfLink(target.string())) inodes.insert(inode);
    }
  }
  return inodes;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Whether a dial to 127.0.0.1 can reach a socket bound to `address` (as the
// socket tables write it): 127.0.0.1 itself, the IPv4 wildcard, the IPv6
// wildcard (which takes IPv4 unless it is IPv6-only, which the tables do not
// tell) and 127.0.0.1 mapped into IPv6. A socket on [::1] or on another
// loopback address is out of that dial's reach, and not the check's concern.
bool reachableByLoopbackDial(std::string_view address) {
  static constexpr std::string_view kReachable[] = {
      "0100007F", "00000000", "00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};
  for (auto reachable : kReachable) {
    if (equalsIgnoringCase(address, reachable)) return true;
  }
  return false;
}

}  // namespace

PortCheck checkPortOwner(int port, int pid, const std::string& procRoot) {
  const std::string portText = "port " + std::to_string(port);
  std::vector<TcpSocketEntry> listeners;
  auto keep = [&](std::vector<TcpSocketEntry> entries) {
    for (auto& entry : entries) {
      if (entry.listening() && entry.localPort == port && reachableByLoopbackDial(entry.localAddress))
        listeners.push_back(std::move(entry));
    }
  };
  // The kernel's diagnostics tell the same as the tables without a walk of
  // every TCP socket of the host; the tables stay for a host that refuses
  // them and for a stand-in process folder.
  std::optional<std::vector<TcpSocketEntry>> asked;
  if (procRoot == "/proc") asked = diagListeningSockets(port);
  if (asked) {
    keep(std::move(*asked));
  } else {
    bool readAny = false;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::string text;
      if (!readBounded(procRoot + table, text)) continue;
      readAny = true;
      keep(parseProcNetTcp(text));
    }
    if (!readAny) return {PortHolder::other, "the TCP socket table could not be read"};
  }
  if (listeners.empty()) return {PortHolder::nobody, "nothing listens on " + portText};

  for (const auto& listener : listeners) {
    if (listener.uid != 0) {
      return {PortHolder::other, portText + " is held by a process of uid " + std::to_string(listener.uid)};
    }
  }
  if (pid <= 0) return {PortHolder::other, portText + " is held by another process"};
  const auto inodes = socketInodes(processTree(pid, procRoot), procRoot);
  for (const auto& listener : listeners) {
    if (!inodes.contains(listener.inode))
      return {PortHolder::other, portText + " is held by another process"};
  }
  return {PortHolder::owner, ""};
}

}  // namespace qb::helper
