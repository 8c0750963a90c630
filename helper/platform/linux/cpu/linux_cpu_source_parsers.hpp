#pragma once

// Parsers of the kernel's process, processor and control-group files that the
// CPU meter reads. Each answers none for text it cannot use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/cpu_times.hpp"

namespace qb::helper {

// The control-group paths of a process from /proc/<pid>/cgroup.
struct ProcCgroupPaths {
  std::optional<std::string> cpuV1;    // the version 1 "cpu" controller
  std::optional<std::string> unified;  // the version 2 hierarchy

  bool operator==(const ProcCgroupPaths&) const = default;
};

// User plus system ticks of /proc/<pid>/stat, counted after the last ")"
// because the command name may hold blanks and parentheses.
std::optional<std::int64_t> parseProcStatTicks(std::string_view text);
// The parent's process id from /proc/<pid>/stat.
std::optional<std::int64_t> parseProcStatParent(std::string_view text);
// Process ids of /proc/<pid>/task/<pid>/children; an empty text is no child.
std::optional<std::vector<std::int64_t>> parseProcChildren(std::string_view text);
// Busy and total ticks of the aggregate "cpu" line and the processor count.
std::optional<SystemCpuTimes> parseProcStatSystem(std::string_view text);
// The number of processors in the "Cpus_allowed_list:" line of /proc/<pid>/status.
std::optional<int> parseCpusAllowed(std::string_view statusText);
// The number of processors in a list such as "0-3,6".
std::optional<int> parseCpuListCount(std::string_view text);
// Processors allowed by a version 2 "cpu.max" (quota / period); none when unlimited.
std::optional<double> parseCpuMax(std::string_view text);
ProcCgroupPaths parseProcCgroup(std::string_view text);
// A control-group path and each of its parents, longest first, ending with "/".
std::vector<std::string> withParents(std::string_view path);

}  // namespace qb::helper
