#pragma once

// Test doubles for the CPU meter and device state: a temporary file tree that
// stands in for /proc, /sys and the power-profile sources, and the answers
// of the fake command runner.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/testing/fake_command_runner.hpp"
#include "process/command_runner.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper::testing {

// A temporary directory removed at the end of the test.
class TempTree {
 public:
  const std::string& root() const { return _dir.path(); }
  // Writes `text` at the absolute `path` under the root, making directories.
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::path p = root() + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::trunc | std::ios::binary);
    out << text;
  }
  void remove(const std::string& path) const { std::filesystem::remove_all(root() + path); }
  void mkdir(const std::string& path) const { std::filesystem::create_directories(root() + path); }

 private:
  ::qb::testing::TempDir _dir{"qb-cpu"};
};

// A /proc/<pid>/stat line with the given command name, parent and ticks.
inline std::string statLine(int pid, const std::string& comm, int ppid, long user, long system) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 " +
         std::to_string(user) + " " + std::to_string(system) +
         " 0 0 20 0 1 0 100 1000 100 18446744073709551615\n";
}

// Exit `exitCode` with `out` on standard output.
inline FakeReply answer(int exitCode, std::string out, bool timedOut = false) {
  return CommandResult{exitCode, std::move(out), "", timedOut, false};
}

}  // namespace qb::helper::testing
