#pragma once

// Scaffolding of the integration tests: blocking program runs for a test's
// own set-up, temporary folders, network namespaces that are always removed,
// and code run in a forked child that joined a namespace and has private
// mounts, so nothing it changes reaches the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "process/find_executable.hpp"
#include "qb_core/testing/temp_dir.hpp"

extern char** environ;

namespace qb::helper::testing {

// ---- blocking runs for a test's own set-up ----

struct Ran {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs `argv` to its end with no input. A bare program name is looked up in
// the system directories; a name with a slash is run as it is.
inline Ran runProgram(const std::vector<std::string>& argv) {
  auto path = argv[0].find('/') == std::string::npos ? findExecutable(argv[0]) : std::optional(argv[0]);
  if (!path) return {127, argv[0] + " not found"};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {127, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {127, argv[0] + " could not start"};
  }
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    ran.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The output of a run that must succeed; throws with the output otherwise.
inline std::string mustRun(const std::vector<std::string>& argv) {
  auto ran = runProgram(argv);
  if (ran.exitCode != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + ran.output);
  }
  return ran.output;
}

// `ip args...` in the namespace the calling process is in, which must succeed.
inline std::string ipShow(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return mustRun(argv);
}

// The exit code of a shell command line, its output discarded.
inline int sh(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file's bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- names and folders ----

// `tag`, then this run's pid and a random part: names of one test file that
// cannot meet those of another run.
inline std::string runPrefix(std::string_view tag) {
  static const std::string unique = [] {
    std::random_device random;
    std::ostringstream out;
    out << ::getpid() << "x" << std::hex << (random() & 0xffff);
    return out.str();
  }();
  return std::string(tag) + unique;
}

using ::qb::testing::TempDir;

// ---- network namespaces ----

// A named network namespace, deleted with its links, tables and processes
// when the test ends.
class Netns {
 public:
  explicit Netns(std::string name) : _name(std::move(name)) {
    mustRun({"ip", "netns", "add", _name});
    try {
      ip({"link", "set", "lo", "up"});
    } catch (...) {
      // No destructor runs for a half-made object: remove the namespace here.
      runProgram({"ip", "netns", "del", _name});
      throw;
    }
  }
  ~Netns() {
    // A child that failed half-way may have left a program behind (a DHCP
    // client, say): nothing of the test may outlive it.
    std::istringstream pids(runProgram({"ip", "netns", "pids", _name}).output);
    for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
    runProgram({"ip", "netns", "del", _name});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return _name; }
  // `ip -n <name> args...`, which must succeed.
  std::string ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", _name};
    argv.insert(argv.end(), args.begin(), args.end());
    return mustRun(argv);
  }

 private:
  std::string _name;
};

// One end of a veth link between two namespaces.
struct VethEnd {
  const Netns& ns;
  std::string name;
  std::string address = {};  // with its prefix length; none when empty
  bool up = true;            // false: left down, for the code under test to bring up
};

// A veth link from `a`'s namespace to `b`'s, each end addressed and set up
// as asked.
inline void vethPair(const VethEnd& a, const VethEnd& b) {
  a.ns.ip({"link", "add", a.name, "type", "veth", "peer", "name", b.name, "netns", b.ns.name()});
  for (const VethEnd* end : {&a, &b}) {
    if (!end->address.empty()) end->ns.ip({"addr", "add", end->address, "dev", end->name});
    if (end->up) end->ns.ip({"link", "set", end->name, "up"});
  }
}

// A client namespace and a peer namespace joined by two veth links, all up:
//
//   client: eth0    198.51.100.10/24 --- peer: eth0p 198.51.100.1/24 (the way out)
//           vpn_vpn 100.96.0.2/24    ---       tunp  100.96.0.1/24   (the tunnel)
struct ClientAndPeer {
  ClientAndPeer(const std::string& clientName, const std::string& peerName)
      : client(clientName), peer(peerName) {
    vethPair({client, "eth0", "198.51.100.10/24"}, {peer, "eth0p", "198.51.100.1/24"});
    vethPair({client, "vpn_vpn", "100.96.0.2/24"}, {peer, "tunp", "100.96.0.1/24"});
  }

  Netns client;
  Netns peer;
};

// Moves the calling thread into the named network namespace.
inline void enterNamespace(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot enter namespace " + name);
  }
  ::close(fd);
}

// Runs `fn` on a thread that entered namespace `name`: sockets it makes live
// there. What `fn` throws is thrown again here.
inline void onThreadIn(const std::string& name, const std::function<void()>& fn) {
  std::string failure;
  bool failed = false;
  std::thread t([&] {
    try {
      enterNamespace(name);
      fn();
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
  });
  t.join();
  if (failed) throw std::runtime_error(failure);
}

// Gives the calling process a mount namespace of its own whose mounts do not
// propagate, so nothing it mounts reaches the machine.
inline void privateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare failed");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error("private mounts failed");
}

// ---- forked children ----

// How many parts of the running test have failed so far.
inline int failedParts() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

struct ChildEnd {
  int status = 0;        // as waitpid gives it
  bool overran = false;  // killed at the limit; the test has failed
};

// Runs `body` in a forked child. The child exits 0 when `body` returned
// without a failed expectation, 1 after one, 2 when it threw. A child that
// overruns `limit` is killed and fails the test.
inline ChildEnd runInChild(const std::function<void()>& body, std::chrono::seconds limit) {
  std::fflush(stdout);
  std::fflush(stderr);
  int before = failedParts();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int code = 3;
    try {
      body();
      code = failedParts() > before ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "in the child: %s\n", e.what());
      code = 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  ChildEnd end;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &end.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &end.status, 0);
      ADD_FAILURE() << "the child overran " << limit.count() << " s";
      end.overran = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return end;
}

// Fails the test unless the child ended by itself with exit code 0.
inline void expectChildPassed(const ChildEnd& end) {
  if (end.overran) return;  // already reported
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
      << "the child failed (status " << end.status << ")";
}

struct ChildOptions {
  // Where to mount sysfs of the child's network namespace, when wanted.
  std::optional<std::string> sysMount = std::nullopt;
  std::chrono::seconds limit{90};
};

// Runs `body` in a forked child inside `ns` with private mounts; answers how
// the child ended.
inline ChildEnd inNamespaceEnd(const Netns& ns, const std::function<void()>& body,
                               const ChildOptions& options = {}) {
  return runInChild(
      [&] {
        enterNamespace(ns.name());
        // Private mounts first, so nothing the child mounts can reach the machine.
        privateMounts();
        if (options.sysMount) {
          std::filesystem::create_directories(*options.sysMount);
          if (::mount("sysfs", options.sysMount->c_str(), "sysfs", 0, nullptr) != 0)
            throw std::runtime_error("sysfs failed");
        }
        body();
      },
      options.limit);
}

// The child's wait status, for a test that expects it to end otherwise.
inline int inNamespaceStatus(const Netns& ns, const std::function<void()>& body,
                             const ChildOptions& options = {}) {
  return inNamespaceEnd(ns, body, options).status;
}

// The test fails when the body failed an expectation, threw or overran.
inline void inNamespace(const Netns& ns, const std::function<void()>& body,
                        const ChildOptions& options = {}) {
  expectChildPassed(inNamespaceEnd(ns, body, options));
}

// ---- background programs with pipes ----

struct PipeOptions {
  bool pipeInput = false;      // else it inherits the test's standard input
  bool discardErrors = false;  // else it inherits the test's standard error
};

// A program whose standard output (and, when asked, input) is on a pipe;
// killed and reaped at the end.
class PipedProcess {
 public:
  PipedProcess() = default;
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;
  ~PipedProcess() { stop(); }

  // Starts `argv` (argv[0] a full path); false when it could not start.
  bool start(const std::vector<std::string>& argv, PipeOptions options = {}) {
    int inPipe[2] = {-1, -1}, outPipe[2];
    if (options.pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      if (options.pipeInput) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
      }
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (options.discardErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (options.pipeInput) {
      ::close(inPipe[0]);
      _in = inPipe[1];
    }
    ::close(outPipe[1]);
    _out = outPipe[0];
    if (rc != 0) _pid = -1;
    return rc == 0;
  }

  pid_t pid() const { return _pid; }

  // One line of output with its newline, waiting at most `limitMs` for each
  // byte; what came before the limit or the end otherwise.
  std::string readLine(int limitMs) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{_out, POLLIN, 0};
      if (::poll(&p, 1, limitMs) != 1) return line;
      char c;
      if (::read(_out, &c, 1) != 1) return line;
      line += c;
    }
    return line;
  }

  // Writes `bytes` to its input; false when that failed.
  bool write(std::string_view bytes) const {
    return _in >= 0 && ::write(_in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Waits for its end; its wait status.
  int wait() {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return status;
  }

  void stop() {
    if (_in >= 0) ::close(_in);
    _in = -1;
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
      _pid = -1;
    }
    if (_out >= 0) ::close(_out);
    _out = -1;
  }

 private:
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
};

}  // namespace qb::helper::testing
