// Measures a running helper service from a client's seat, for
// scripts/bench-helper (which brings up the lab, starts the helper and runs
// this program in the lab's client host, where the socket is):
//
//   - the round trip of "currentStatus" over the helper's socket: a blocking
//     line-protocol client on one connection, so that the figure is the
//     helper's work and the socket's, not a client library's; beside it, in
//     alternating blocks, the anchor: the same request and answer bytes
//     through a raw Unix-socket echo (a child process that answers every
//     line with the helper's answer), and the ratio of the two medians.
//     Both ends of both links are held on one processor for the round
//     trips (the first this program may use; the helper's threads are
//     given back their own processors after), so that a round trip is the
//     work both ends do in turn: where the scheduler placed each pair, on
//     one processor or two, changed the figures more between runs than the
//     helper's work does, and across two processors a round trip mostly
//     waits for the other one to wake. --pin apart holds the client on
//     that processor and the helper and the echo on the next;
//   - the time of a whole `qbctl status` process beside a bare `true`, and
//     with --quillbarrow also of `quillbarrow status` and `quillbarrow
//     version`, all started the same way (fork + exec, wait), interleaved
//     so that all see the same load.
//
//   helper_service_bench [--socket PATH] [--calls N] [--warmup N] [--pin same|apart|none]
//                           [--qbctl PATH] [--quillbarrow PATH] [--runs N] [--true PATH]
//
// --pin none leaves the round trips where the scheduler puts them.
// --calls 0 leaves the round trip out; without --qbctl the processes are not
// timed. Prints plain figures; exits 1 when a call or a process fails.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helper/client/helper_client.hpp"
#include "helper/client/ipc_frame.hpp"

namespace {

using BenchClock = std::chrono::steady_clock;

struct BenchOptions {
  std::string socketPath{qb::helper::kDefaultHelperSocketPath};
  long calls = 100'000;
  long warmup = 5'000;
  enum class Pin { same, apart, none } pin = Pin::same;
  std::string qbctl;
  std::string quillbarrow;
  std::string truePath = "/usr/bin/true";
  long runs = 200;
};

[[noreturn]] void benchFail(const std::string& what) {
  std::fprintf(stderr, "helper_service_bench: %s\n", what.c_str());
  std::exit(1);
}

long benchCount(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 0 || n > 10'000'000)
    benchFail(std::string(flag) + ": not a count: " + text);
  return n;
}

BenchOptions readBenchOptions(int argc, char** argv) {
  BenchOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) benchFail(std::string(flag) + ": missing value");
    const char* value = argv[++i];
    if (flag == "--socket")
      o.socketPath = value;
    else if (flag == "--calls")
      o.calls = benchCount("--calls", value);
    else if (flag == "--warmup")
      o.warmup = benchCount("--warmup", value);
    else if (flag == "--qbctl")
      o.qbctl = value;
    else if (flag == "--quillbarrow")
      o.quillbarrow = value;
    else if (flag == "--runs")
      o.runs = benchCount("--runs", value);
    else if (flag == "--true")
      o.truePath = value;
    else if (flag == "--pin" && value == std::string_view("same"))
      o.pin = BenchOptions::Pin::same;
    else if (flag == "--pin" && value == std::string_view("apart"))
      o.pin = BenchOptions::Pin::apart;
    else if (flag == "--pin" && value == std::string_view("none"))
      o.pin = BenchOptions::Pin::none;
    else
      benchFail("unknown option " + std::string(flag));
  }
  return o;
}

// Median and 99th percentile (nearest rank) of samples in microseconds.
struct Spread {
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Spread spreadOf(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  const std::size_t n = us.size();
  const double median = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  return {median, us[std::max<std::size_t>(rank, 1) - 1], us.back()};
}

double microsSince(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count();
}

// One blocking connection to the helper that speaks the line protocol.
class LineLink {
 public:
  // Takes `fd`, a connected stream socket.
  explicit LineLink(int fd) : _fd(fd) {}
  explicit LineLink(const std::string& path) {
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) benchFail(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) benchFail("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
      benchFail("connect " + path + ": " + std::strerror(errno));
  }
  ~LineLink() { ::close(_fd); }
  int fd() const { return _fd; }
  LineLink(const LineLink&) = delete;
  LineLink& operator=(const LineLink&) = delete;

  void send(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) benchFail(std::string("write: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  // The next whole line, without its line feed.
  std::string nextLine() {
    for (;;) {
      if (auto at = _buffer.find('\n', _scanned); at != std::string::npos) {
        std::string line = _buffer.substr(0, at);
        _buffer.erase(0, at + 1);
        _scanned = 0;
        return line;
      }
      _scanned = _buffer.size();
      if (_buffer.size() > kMaxLine) benchFail("a line over 1 MiB from the helper");
      char chunk[65536];
      const ssize_t n = ::read(_fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) benchFail("the helper closed the connection");
      if (n < 0) benchFail(std::string("read: ") + std::strerror(errno));
      _buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static constexpr std::size_t kMaxLine = 1 << 20;
  int _fd = -1;
  std::string _buffer;
  std::size_t _scanned = 0;
};

// Sends request `id` and reads up to its answer; status events in between
// are skipped. The answer is checked by its head (the helper writes "id"
// first and then "result" or "error"), which keeps the client's own cost out
// of the figure; the first answer is decoded in full.
void currentStatusCall(LineLink& link, long id, bool decode) {
  link.send("{\"id\":" + std::to_string(id) + ",\"method\":\"currentStatus\"}\n");
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    const std::string line = link.nextLine();
    if (line.rfind("{\"event\":", 0) == 0) continue;
    if (line.rfind(head, 0) != 0) benchFail("an answer out of order: " + line.substr(0, 200));
    if (line.compare(head.size(), 9, "\"result\":") != 0)
      benchFail("currentStatus failed: " + line.substr(0, 300));
    if (decode) {
      const auto frame = qb::helper::decodeFrame(line);
      const auto* response = std::get_if<qb::helper::IpcResponse>(&frame);
      if (!response || !response->result.is_object() || !response->result.get_object().contains("state"))
        benchFail("currentStatus answered no status: " + line.substr(0, 300));
    }
    return;
  }
}

// The processors this thread may run on, in order.
std::vector<int> ownCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0)
    benchFail(std::string("sched_getaffinity: ") + std::strerror(errno));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.empty()) benchFail("no processor to run on");
  return cpus;
}

// Holds thread `tid` (0: this one) on processor `cpu`.
void holdOn(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(tid, sizeof(one), &one) != 0)
    benchFail("sched_setaffinity " + std::to_string(tid) + ": " + std::strerror(errno));
}

// The echo anchor: a child on the other end of a socket pair that reads
// each request line and answers it with `answer` (a whole line), as the
// helper would if its answer cost nothing to make.
class EchoPeer {
 public:
  // On processor `cpu` when one is given.
  EchoPeer(const std::string& answer, std::optional<int> cpu) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      benchFail(std::string("socketpair: ") + std::strerror(errno));
    _pid = ::fork();
    if (_pid < 0) benchFail(std::string("fork: ") + std::strerror(errno));
    if (_pid == 0) {
      ::close(fds[0]);
      if (cpu) holdOn(0, *cpu);
      serve(fds[1], answer);
      ::_exit(0);
    }
    ::close(fds[1]);
    _fd = fds[0];
  }
  ~EchoPeer() {
    if (_fd >= 0) ::close(_fd);
    int status = 0;
    if (_pid > 0) ::waitpid(_pid, &status, 0);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  // The client's end; the caller's LineLink owns it from then on.
  int takeFd() { return std::exchange(_fd, -1); }

 private:
  static void serve(int fd, const std::string& answer) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // One answer per line feed read (the client sends one line at a time).
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\n') continue;
        std::size_t done = 0;
        while (done < answer.size()) {
          const ssize_t w = ::write(fd, answer.data() + done, answer.size() - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return;
          done += static_cast<std::size_t>(w);
        }
      }
    }
  }

  pid_t _pid = -1;
  int _fd = -1;
};

// The process on the other end of a Unix socket.
pid_t peerOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0)
    benchFail(std::string("SO_PEERCRED: ") + std::strerror(errno));
  return cred.pid;
}

// Held while this lives, each thread given back its own processors after:
// this thread (and so what it forks) on processor `client`, every thread of
// the helper on `server`. A program the helper starts meanwhile inherits
// that processor; it gets the helper's own processors after.
class PinnedThreads {
 public:
  PinnedThreads(pid_t helper, int client, int server) : _helper(helper), _server(server) {
    hold(0, client);
    const std::string dir = "/proc/" + std::to_string(helper) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks) benchFail("opendir " + dir + ": " + std::strerror(errno));
    while (const dirent* entry = ::readdir(tasks)) {
      char* end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
      hold(static_cast<pid_t>(tid), server);
    }
    ::closedir(tasks);
  }
  ~PinnedThreads() {
    for (auto& [tid, set] : _saved) (void)::sched_setaffinity(tid, sizeof(set), &set);
    if (_saved.size() > 1) releaseChildren(_saved[1].second);
  }
  PinnedThreads(const PinnedThreads&) = delete;
  PinnedThreads& operator=(const PinnedThreads&) = delete;
  std::size_t helperThreads() const { return _saved.size() - 1; }

 private:
  void hold(pid_t tid, int cpu) {
    cpu_set_t old;
    CPU_ZERO(&old);
    // A thread that ended since the listing is no longer there to hold.
    if (::sched_getaffinity(tid, sizeof(old), &old) != 0) return;
    holdOn(tid, cpu);
    _saved.emplace_back(tid, old);
  }
  // The helper's children still held on the server's processor alone get
  // `helperSet`.
  void releaseChildren(const cpu_set_t& helperSet) const {
    DIR* procs = ::opendir("/proc");
    if (!procs) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(_server, &one);
    while (const dirent* entry = ::readdir(procs)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      if (parentOf(static_cast<pid_t>(pid)) != _helper) continue;
      cpu_set_t now;
      CPU_ZERO(&now);
      if (::sched_getaffinity(static_cast<pid_t>(pid), sizeof(now), &now) == 0 && CPU_EQUAL(&now, &one))
        (void)::sched_setaffinity(static_cast<pid_t>(pid), sizeof(helperSet), &helperSet);
    }
    ::closedir(procs);
  }
  // The parent in /proc/PID/stat (after the name in parentheses), or -1.
  static pid_t parentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return -1;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    int parent = -1;
    if (!close || std::sscanf(close + 1, " %*c %d", &parent) != 1) return -1;
    return static_cast<pid_t>(parent);
  }

  pid_t _helper;
  int _server;
  std::vector<std::pair<pid_t, cpu_set_t>> _saved;
};

std::string requestLine(long id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"currentStatus\"}\n";
}

void roundTrips(const BenchOptions& o) {
  LineLink link(o.socketPath);
  std::optional<PinnedThreads> pinned;
  std::optional<int> serverCpu;
  if (o.pin != BenchOptions::Pin::none) {
    const auto cpus = ownCpus();
    const int client = cpus[0];
    serverCpu = o.pin == BenchOptions::Pin::apart && cpus.size() > 1 ? cpus[1] : client;
    pinned.emplace(peerOf(link.fd()), client, *serverCpu);
    std::printf("round trips: the client on processor %d, the echo and the helper's %zu threads on %d\n",
                client, pinned->helperThreads(), *serverCpu);
  }
  // The helper's first line is the present status.
  const std::string first = link.nextLine();
  if (first.rfind("{\"event\":\"status\"", 0) != 0) benchFail("the helper's first line is no status event");
  long id = 0;
  currentStatusCall(link, ++id, true);
  for (long i = 0; i < o.warmup; ++i) currentStatusCall(link, ++id, false);

  // The anchor answers what the helper answered last, byte for byte.
  link.send(requestLine(++id));
  std::string answer;
  for (;;) {
    answer = link.nextLine();
    if (answer.rfind("{\"event\":", 0) != 0) break;
  }
  EchoPeer peer(answer + "\n", serverCpu);
  LineLink echo(peer.takeFd());
  // Request ids of the same length as the helper's.
  long echoId = id;
  auto echoCall = [&] {
    echo.send(requestLine(++echoId));
    (void)echo.nextLine();
  };
  for (long i = 0; i < o.warmup; ++i) echoCall();

  std::vector<double> us;
  std::vector<double> echoUs;
  us.reserve(static_cast<std::size_t>(o.calls));
  echoUs.reserve(static_cast<std::size_t>(o.calls));
  // Small blocks of both in turn, so that both see the same load.
  constexpr long kBlock = 100;
  for (long done = 0; done < o.calls;) {
    const long block = std::min(kBlock, o.calls - done);
    for (long i = 0; i < block; ++i) {
      const auto t0 = BenchClock::now();
      currentStatusCall(link, ++id, false);
      us.push_back(microsSince(t0));
    }
    for (long i = 0; i < block; ++i) {
      const auto t0 = BenchClock::now();
      echoCall();
      echoUs.push_back(microsSince(t0));
    }
    done += block;
  }
  const Spread s = spreadOf(std::move(us));
  const Spread e = spreadOf(std::move(echoUs));
  std::printf(
      "currentStatus round trip, %ld calls on one connection after %ld warm-up: median %.1f us, p99 %.1f us, "
      "max %.1f us\n",
      o.calls, o.warmup, s.median, s.p99, s.max);
  std::printf(
      "raw Unix-socket echo of the same %zu + %zu bytes, %ld calls interleaved: median %.1f us, p99 %.1f us; "
      "currentStatus median %.2fx the echo's\n",
      requestLine(id).size(), answer.size() + 1, o.calls, e.median, e.p99,
      e.median > 0 ? s.median / e.median : 0.0);
}

// The environment both programs get: what qbctl status needs and no more.
std::vector<std::string> processEnvironment(const BenchOptions& o) {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"};
  if (o.socketPath != qb::helper::kDefaultHelperSocketPath)
    env.push_back("QUILLBARROW_SOCKET=" + o.socketPath);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// fork + exec of `argv` with `env`, output to /dev/null; the microseconds
// until it has been reaped. A failing run ends the benchmark.
double timedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const auto t0 = BenchClock::now();
  const pid_t pid = ::fork();
  if (pid < 0) benchFail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) benchFail(std::string("waitpid: ") + std::strerror(errno));
  const double us = microsSince(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    benchFail(argv[0] + " ended with status " + std::to_string(status));
  return us;
}

void processTimes(const BenchOptions& o) {
  const auto env = processEnvironment(o);
  struct Timed {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> us;
  };
  std::vector<Timed> programs{{"true", {o.truePath}, {}}, {"qbctl status", {o.qbctl, "status"}, {}}};
  if (!o.quillbarrow.empty()) {
    programs.push_back({"quillbarrow status", {o.quillbarrow, "status"}, {}});
    programs.push_back({"quillbarrow version", {o.quillbarrow, "version"}, {}});
  }
  // The first runs load every program into the page cache.
  for (int i = 0; i < 5; ++i)
    for (auto& p : programs) timedProcess(p.argv, env);
  for (long i = 0; i < o.runs; ++i)
    for (auto& p : programs) p.us.push_back(timedProcess(p.argv, env));
  const Spread t = spreadOf(programs[0].us);
  for (const auto& p : programs) {
    const Spread s = spreadOf(p.us);
    std::printf("%s process, %ld runs (fork + exec + wait, interleaved): median %.2f ms, p99 %.2f ms",
                p.name.c_str(), o.runs, s.median / 1000, s.p99 / 1000);
    if (&p != &programs[0])
      std::printf("; beyond true: median %.2f ms, p99 %.2f ms", (s.median - t.median) / 1000,
                  (s.p99 - t.p99) / 1000);
    std::printf("\n");
  }
  if (programs.size() > 2) {
    const double qbctl = spreadOf(programs[1].us).median;
    const double cli = spreadOf(programs[2].us).median;
    std::printf("quillbarrow status median %.2fx qbctl status's\n", qbctl > 0 ? cli / qbctl : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions o = readBenchOptions(argc, argv);
  try {
    if (o.calls > 0) roundTrips(o);
    if (!o.qbctl.empty()) processTimes(o);
  } catch (const std::exception& e) {
    benchFail(e.what());
  }
  std::fflush(stdout);
  return 0;
}
