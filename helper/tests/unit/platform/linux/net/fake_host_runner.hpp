#pragma once

// What the host-network tests share: results, a temporary folder, a log
// capture and a LinuxNetwork over the fake command runner.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/testing/fake_command_runner.hpp"
#include "helper/testing/linux_network_test_view.hpp"
#include "helper/testing/log_capture.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper::testing {

inline CommandResult failed(int exitCode, std::string stderrText = {}) {
  CommandResult r;
  r.exitCode = exitCode;
  r.errorOutput = std::move(stderrText);
  return r;
}
inline CommandResult printed(std::string stdoutText) {
  CommandResult r;
  r.output = std::move(stdoutText);
  return r;
}

// The system calls of the host state's saves, done for real and recorded as
// "mode 600 PATH" and "flush PATH", and those of a file that takes over from
// another program's as "stat PATH", "owner UID:GID PATH" and "mode 644
// PATH"; a call whose text is in `failing` fails with that errno instead. A
// path in `shown` reads as that owner and mode (the real call fills in the
// rest); a refused owner (not root) is recorded all the same.
struct FakeDisk {
  struct Shown {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  std::vector<std::string> calls;
  std::map<std::string, int> failing;
  std::map<std::string, Shown> shown;

  static DiskCalls over(std::shared_ptr<FakeDisk> disk) {
    DiskCalls c;
    c.setMode = [disk](int fd, mode_t mode) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
      return disk->call("mode " + std::string(octal) + " " + pathOf(fd), [&] { return ::fchmod(fd, mode); });
    };
    c.flush = [disk](int fd) { return disk->call("flush " + pathOf(fd), [&] { return ::fsync(fd); }); };
    c.readOwnerAndMode = [disk](const char* path, struct stat* out) {
      return disk->call("stat " + std::string(path), [&] {
        if (::lstat(path, out) != 0) return -1;
        if (auto it = disk->shown.find(path); it != disk->shown.end()) {
          out->st_uid = it->second.owner;
          out->st_gid = it->second.group;
          out->st_mode = (out->st_mode & ~mode_t(07777)) | it->second.mode;
        }
        return 0;
      });
    };
    c.setPathOwner = [disk](const char* path, uid_t owner, gid_t group) {
      const std::string text = "owner " + std::to_string(owner) + ":" + std::to_string(group) + " " + path;
      return disk->call(text, [&] {
        ::chown(path, owner, group);
        return 0;
      });
    };
    c.setPathMode = [disk](const char* path, mode_t mode) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
      return disk->call("mode " + std::string(octal) + " " + path, [&] { return ::chmod(path, mode); });
    };
    return c;
  }
  // The calls whose text begins with `prefix`, in order.
  std::vector<std::string> callsOf(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

 private:
  static std::string pathOf(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? "?" : target.string();
  }
  template <class Real>
  int call(std::string text, Real real) {
    calls.push_back(text);
    auto it = failing.find(text);
    if (it == failing.end()) return real();
    errno = it->second;
    return -1;
  }
};

struct TempDir : ::qb::testing::TempDir {
  TempDir() : ::qb::testing::TempDir("qb-hostnet") {}
};

// The whole file, or "" when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A LinuxNetwork over a fake runner, with its directories in a temporary folder.
struct NetworkUnderTest {
  TempDir dir;
  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
  LogCapture log;
  LinuxPaths paths = [this] {
    auto p = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    p.sysClassNet = dir.path() + "/sys/class/net";
    p.procSysNet = dir.path() + "/proc/sys/net";
    return p;
  }();
  std::optional<std::string> udhcpc = std::string("/sbin/udhcpc");
  std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
  LinuxNetwork net{
      runner,
      paths,
      log.log(),
      "/usr/sbin/quillbarrow-helper",
      nullptr,
      LinuxNetworkSettings{std::chrono::milliseconds(250), [this](std::string_view) { return udhcpc; }, false,
                           FakeDisk::over(disk)}};

  LinuxNetworkTestView view() { return LinuxNetworkTestView(net); }
};

}  // namespace qb::helper::testing
