#pragma once

// The parent side of the SoftEther lab tests: SoftEther programs write
// machine-wide kernel settings at start, so they run only inside the lab's
// hosts (tests/rig/lab.sh). A test finds or makes a lab, then re-runs its own
// binary inside the lab's client host; the inner tests check where they are.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "helper/tests/integration/namespace_support.hpp"

namespace qb::helper::testing {

inline std::string labScript() {
  return (std::filesystem::path(QB_SOURCE_DIR) / "tests/rig/lab.sh").string();
}

// `lab.sh env` and lab.env: KEY=value lines (the values here need no unquoting).
inline std::map<std::string, std::string> parseEnv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// How much longer than on a quiet machine with a plain build a wait for a
// slow start (the helper's warm-up, a daemon listening) may take, as
// tests/rig/wait-scale.sh reckons it for the scripts: $QB_WAIT_SCALE (1 to
// 20) when set; else twice with AddressSanitizer, twice on two processors
// or fewer, twice when the load is above twice the processors, at most 4
// times in all (a start that never comes still fails within the test's
// time limit, with its own message).
inline int labWaitScale() {
  if (const char* v = std::getenv("QB_WAIT_SCALE"); v && *v) {
    const int n = std::atoi(v);
    if (n >= 1 && n <= 20) return n;
  }
  int scale = 1;
#if defined(__SANITIZE_ADDRESS__)
  scale *= 2;
#endif
  int cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 2) scale *= 2;
  double load = 0;
  if (::getloadavg(&load, 1) == 1 && load >= 2.0 * cpus) scale *= 2;
  return std::min(scale, 4);
}

// The network namespace of process `pid` ("self" for this one), as its link reads.
inline std::string netNamespace(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec).string();
}

// Where a re-run inner test finds itself: the settings its parent passed
// (`flag`, the namespace in `netnsVar`, and each of `required`). Outside that
// re-run (a plain test run) the test is skipped; in a namespace other than
// the one the parent named it fails, so that no SoftEther program starts and
// no route changes outside the lab host.
inline void guardLabHost(const char* flag, const char* netnsVar, std::initializer_list<const char*> required,
                         std::string_view host) {
  bool present = std::getenv(flag) && std::getenv(netnsVar);
  for (const char* name : required) present = present && std::getenv(name);
  if (!present) GTEST_SKIP() << "runs only inside the lab's " << host << " host";
  ASSERT_EQ(netNamespace("self"), std::getenv(netnsVar)) << "not inside the lab's " << host << " host";
}

// Whether the running test goes on inside the lab's host named `host`
// ("client", "internet"): see `guardLabHost`.
inline bool inLabHost(const char* flag, const char* netnsVar, std::initializer_list<const char*> required,
                      std::string_view host = "client") {
  guardLabHost(flag, netnsVar, required, host);
  return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure();
}

// The start of a command line that runs a program in the lab's client host,
// whose init is `clientPid`.
inline std::vector<std::string> inLabClientHost(const std::string& clientPid) {
  return {"/usr/bin/nsenter", "-t", clientPid, "-p", "-m", "-n", "--"};
}

// The lab a parent test works in: the one the caller named (QB_RIG_DIR, or
// QB_RIG_RECORD of a lab that is up), otherwise one of its own, recorded in
// a temporary file named from `recordStem` and taken down at the end.
class LabInUse {
 public:
  explicit LabInUse(const std::string& recordStem) : _script(labScript()) {
    if (auto* dir = std::getenv("QB_RIG_DIR"); dir && *dir) return;
    if (auto* rec = std::getenv("QB_RIG_RECORD"); rec && *rec && std::filesystem::exists(rec)) {
      _record = rec;
      return;
    }
    _record = (std::filesystem::temp_directory_path() / (recordStem + std::to_string(::getpid()))).string();
    _own = true;
  }
  ~LabInUse() { takeDown(); }
  LabInUse(const LabInUse&) = delete;
  LabInUse& operator=(const LabInUse&) = delete;

  const std::string& script() const { return _script; }

  // Brings up the lab of its own, if it has one; the output of a failed
  // start, after which nothing of it is left.
  std::optional<std::string> bringUp() {
    if (!_own) return std::nullopt;
    auto up = run({"up"});
    if (up.exitCode == 0) return std::nullopt;
    takeDown();
    return up.output;
  }

  // lab.sh with `args`, for this lab. A lab this test makes keeps this
  // build folder visible inside its hosts, where the test runs itself again.
  Ran run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env"};
    if (!_record.empty()) argv.push_back("QB_RIG_RECORD=" + _record);
    if (auto build = buildFolder()) argv.push_back("QB_RIG_BUILD=" + *build);
    argv.push_back(_script);
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }

 private:
  // The build folder holding this test binary: the nearest folder above it
  // with a CMakeCache.txt, else the binary's own folder.
  static std::optional<std::string> buildFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
      if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir.string();
    return self.parent_path().string();
  }

  void takeDown() {
    if (!_own) return;
    _own = false;
    run({"down"});
    std::error_code ec;
    std::filesystem::remove(_record, ec);
  }

  std::string _script;
  std::string _record;  // empty when the caller named the lab's folder
  bool _own = false;
};

// A parent test, which runs outside the lab (as root): its set-up finds or
// makes the lab, reads the lab's facts (which must hold `required`) and
// stops the lab's own client service, which must not run while the inner
// tests own the client.
class LabParentTest : public ::testing::Test {
 protected:
  LabParentTest(std::string recordStem, std::vector<std::string> required)
      : _recordStem(std::move(recordStem)), _required(std::move(required)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::getenv("QB_SOFTETHER_IN_LAB")) GTEST_SKIP() << "this is the run inside the lab";
    // A lab named by the caller is used as it is; otherwise this test makes its own.
    lab.emplace(_recordStem);
    ASSERT_TRUE(std::filesystem::exists(lab->script())) << "no lab script at " << lab->script();
    if (auto failure = lab->bringUp()) FAIL() << "lab up failed:\n" << *failure;

    auto facts = lab->run({"env"});
    ASSERT_EQ(facts.exitCode, 0) << facts.output;
    env = parseEnv(facts.output);
    for (const auto& key : _required) ASSERT_TRUE(env.count(key)) << key << " missing: " << facts.output;
    lab->run({"client-stop"});

    std::error_code ec;
    self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
  }
  void TearDown() override { lab.reset(); }

  std::optional<LabInUse> lab;
  std::map<std::string, std::string> env;  // the lab's facts
  std::string self;                        // this test binary, to run again inside the lab

 private:
  std::string _recordStem;
  std::vector<std::string> _required;
};

}  // namespace qb::helper::testing
