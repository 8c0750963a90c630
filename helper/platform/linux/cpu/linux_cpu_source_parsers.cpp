/*
 * Turns the text of kernel files into numbers and paths without reading any file itself. Shared
 * helpers cut the text into lines and fields, and each parser then picks by position or by key.
 * The single-value parsers give up on malformed input rather than return part of it, whereas
 * parseProcCgroup passes over lines it can't use. Results are copies, so the caller's text may go
 * away afterwards.
 */
#include "helper/platform/linux/cpu/linux_cpu_source_parsers.hpp"

#include <limits>

#include "helper/platform/linux/cpu/linux_device_files.hpp"

namespace qb::helper {

namespace {

// The fields after the command name's last ")".
std::optional<std::vector<std::string_view>> statFields(std::string_view text) {
  // In "42 (a) b) S 7" the last ")" is the one after b, so the fields begin with "S" and "7".
  // Searching from the front would shift every index.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return splitFields(trimText(text.substr(close + 1)));
}

// Lines split on "\n", each without its line end.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  // A final newline leaves the text empty and ends the loop, so no empty last line is passed on.
  // The callback can't stop the walk; callers that are done ignore the remaining lines by a flag.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parseProcStatTicks(std::string_view text) {
  auto fields = statFields(text);
  // Index 0 is the file's third field, the state, so 11 and 12 are fields 14 and 15, user and
  // system time. Both need at least 13 entries.
  if (!fields || fields->size() < 13) return std::nullopt;
  auto user = parseInteger((*fields)[11]);
  auto system = parseInteger((*fields)[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<std::int64_t> parseProcStatParent(std::string_view text) {
  auto fields = statFields(text);
  if (!fields || fields->size() < 2) return std::nullopt;
  // Index 1 is the fourth field of the file, right after the state.
  return parseInteger((*fields)[1]);
}

std::optional<std::vector<std::int64_t>> parseProcChildren(std::string_view text) {
  std::vector<std::int64_t> pids;
  for (auto token : splitFields(trimText(text))) {
    auto pid = parseInteger(token);
    // One bad token rejects the whole list, so that LinuxCpuSource::_children scans /proc instead
    // of working with half of it.
    if (!pid || *pid < 1) return std::nullopt;
    pids.push_back(*pid);
  }
  return pids;
}

std::optional<SystemCpuTimes> parseProcStatSystem(std::string_view text) {
  std::optional<std::vector<std::int64_t>> aggregate;
  int processors = 0;
  bool unusable = false;
  forEachLine(text, [&](std::string_view line) {
    if (unusable || line.substr(0, 3) != "cpu") return;
    auto fields = splitFields(trimText(line));
    if (fields.empty()) return;
    // "cpu0" counts as a processor; plain "cpu" has no digits and goes on as the aggregate line.
    if (isPrefixedNumber(fields[0], "cpu")) {
      ++processors;
      return;
    }
    if (fields[0] != "cpu") return;
    if (fields.size() < 5) {
      unusable = true;
      return;
    }
    std::vector<std::int64_t> numbers;
    // Stops after eight numbers, user to steal. The guest times that follow are already contained
    // in user and nice and would be counted twice.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      auto n = parseInteger(fields[i]);
      if (!n || *n < 0) {
        unusable = true;
        return;
      }
      numbers.push_back(*n);
    }
    aggregate = std::move(numbers);
  });
  if (unusable || !aggregate || processors == 0) return std::nullopt;
  const auto& n = *aggregate;
  double total = 0;
  for (auto v : n) total += static_cast<double>(v);
  // Indices 3 and 4 are idle and iowait, neither of which is work. "cpu 100 0 50 800 50" gives a
  // total of 1000 and a busy time of 150. Older layouts may lack iowait, which then counts as 0.
  double idle = static_cast<double>(n[3]);
  double iowait = n.size() >= 5 ? static_cast<double>(n[4]) : 0.0;
  return SystemCpuTimes{total - idle - iowait, total, processors};
}

std::optional<int> parseCpusAllowed(std::string_view statusText) {
  constexpr std::string_view kKey = "Cpus_allowed_list:";
  std::optional<int> count;
  bool found = false;
  forEachLine(statusText, [&](std::string_view line) {
    if (found || line.substr(0, kKey.size()) != kKey) return;
    // Set before the list is parsed, so the first matching line decides even when its list is
    // unusable.
    found = true;
    count = parseCpuListCount(line.substr(line.find(':') + 1));
  });
  return count;
}

std::optional<int> parseCpuListCount(std::string_view text) {
  text = trimText(text);
  std::int64_t count = 0;
  for (;;) {
    auto comma = text.find(',');
    std::string_view part = trimText(text.substr(0, comma));
    auto dash = part.find('-');
    std::string_view first = part.substr(0, dash);
    // parseInteger alone would accept a sign, as in "+3". The digit test refuses that and also an
    // empty part, such as the one after the last comma of "0-3,".
    if (!allDigits(first)) return std::nullopt;
    auto a = parseInteger(first);
    if (!a) return std::nullopt;
    if (dash == std::string_view::npos) {
      count += 1;
    } else {
      std::string_view second = part.substr(dash + 1);
      if (!allDigits(second)) return std::nullopt;
      auto b = parseInteger(second);
      if (!b || *b < *a) return std::nullopt;
      // Both ends of a range are included: "0-3,6" adds 4, then 1, and makes 5.
      count += *b - *a + 1;
    }
    if (count > std::numeric_limits<int>::max()) return std::nullopt;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (count < 1) return std::nullopt;
  return static_cast<int>(count);
}

std::optional<double> parseCpuMax(std::string_view text) {
  auto fields = splitFields(trimText(text));
  if (fields.size() != 2) return std::nullopt;
  auto quota = parseInteger(fields[0]);
  auto period = parseInteger(fields[1]);
  // "150000 100000" gives 1.5. In "max 100000" the first field is no number, so an unlimited group
  // ends here as none.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

ProcCgroupPaths parseProcCgroup(std::string_view text) {
  ProcCgroupPaths paths;
  forEachLine(text, [&](std::string_view line) {
    auto first = line.find(':');
    if (first == std::string_view::npos) return;
    // Lines have the form id:controllers:path. Only the first two colons separate, so a path may
    // contain more of them.
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = trimText(line.substr(second + 1));
    if (path.empty() || path.front() != '/') return;
    // The version 2 line has id 0 and an empty controller list, as in "0::/a/b".
    if (line.substr(0, 2) == "0:" && controllers.empty()) {
      paths.unified = std::string(path);
      return;
    }
    while (true) {
      auto comma = controllers.find(',');
      // Whole names are compared: "cpu,cpuacct" matches at its first entry, while "cpuset" and
      // "cpuacct" do not match.
      if (controllers.substr(0, comma) == "cpu") {
        paths.cpuV1 = std::string(path);
        return;
      }
      if (comma == std::string_view::npos) return;
      controllers.remove_prefix(comma + 1);
    }
  });
  return paths;
}

std::vector<std::string> withParents(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::vector<std::string> out;
  // "/a/b" gives "/a/b", "/a" and "/". An empty path or "/" has no segments and gives just "/";
  // doubled slashes vanish.
  for (std::size_t n = segments.size(); n > 0; --n) {
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
      joined += '/';
      joined += segments[i];
    }
    out.push_back(std::move(joined));
  }
  out.push_back("/");
  return out;
}

}  // namespace qb::helper
