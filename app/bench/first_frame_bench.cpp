// Process start to first painted frame, and resident memory after an idle
// time, for each program named on the command line, the programs taking
// turns run by run. Each program is started with QB_BENCH_FIRST_FRAME set
// and writes "first frame" on standard error once its window's first frame
// is drawn; the time runs from just before the fork. Resident memory is
// VmRSS of /proc/PID/status, the idle time after the first frame.
//
//   qb_app_first_frame_bench [--runs N] [--idle SECONDS] NAME=PROGRAM...

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  std::string name;
  std::string path;
  std::vector<double> firstFrameMs;
  std::vector<double> rssMiB;
  std::vector<double> anonMiB;
};

struct Sample {
  double firstFrameMs = 0;
  double rssMiB = 0;
  double anonMiB = 0;
};

// The field NAME ("VmRSS:", "RssAnon:") of /proc/PID/status in MiB.
std::optional<double> statusMiB(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name)) return std::strtod(line.c_str() + name.size(), nullptr) / 1024.0;
  return std::nullopt;
}

// Reads what the child writes until `until`; true once "first frame" came.
bool drain(int fd, Clock::time_point until, std::string& seen) {
  char buf[4096];
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;  // the child ended
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("first frame\n") != std::string::npos) return true;
    if (seen.size() > 65536) seen.erase(0, seen.size() - 64);
  }
  return false;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::optional<Sample> measure(const Program& program, int idleSeconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::execl(program.path.c_str(), program.path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string seen;
  std::optional<Sample> sample;
  if (drain(fds[0], start + std::chrono::seconds(30), seen)) {
    auto framed = Clock::now();
    Sample s;
    s.firstFrameMs = std::chrono::duration<double, std::milli>(framed - start).count();
    // Keep reading while idle so that a chatty child never blocks on us.
    std::string ignored;
    drain(fds[0], framed + std::chrono::seconds(idleSeconds), ignored);
    auto rss = statusMiB(pid, "VmRSS:");
    auto anon = statusMiB(pid, "RssAnon:");
    if (rss && anon) {
      s.rssMiB = *rss;
      s.anonMiB = *anon;
      sample = s;
    }
  } else {
    std::fprintf(stderr, "%s: no first frame within 30 s; it wrote:\n%s\n", program.name.c_str(),
                 seen.c_str());
  }
  stop(pid);
  ::close(fds[0]);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idle = 10;
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle" && i + 1 < argc) {
      idle = std::max(0, std::atoi(argv[++i]));
    } else if (auto eq = arg.find('='); eq != std::string::npos && eq > 0) {
      programs.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}, {}, {}});
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--idle SECONDS] NAME=PROGRAM...\n", argv[0]);
      return 2;
    }
  }
  if (programs.empty()) {
    std::fprintf(stderr, "usage: %s [--runs N] [--idle SECONDS] NAME=PROGRAM...\n", argv[0]);
    return 2;
  }
  ::setenv("QB_BENCH_FIRST_FRAME", "1", 1);
  // One start of each first, not counted: it fills the page cache and the
  // app's state folder as any later start finds them.
  for (auto& p : programs)
    if (!measure(p, 0)) return 1;
  for (int r = 0; r < runs; ++r) {
    for (auto& p : programs) {
      auto s = measure(p, idle);
      if (!s) return 1;
      p.firstFrameMs.push_back(s->firstFrameMs);
      p.rssMiB.push_back(s->rssMiB);
      p.anonMiB.push_back(s->anonMiB);
      std::printf("run %d %-16s first frame %7.1f ms  rss after %d s idle %6.1f MiB  anon %5.1f MiB\n", r + 1,
                  p.name.c_str(), s->firstFrameMs, idle, s->rssMiB, s->anonMiB);
      std::fflush(stdout);
    }
  }
  std::printf("\nmedian of %d runs (min-max):\n", runs);
  for (const auto& p : programs) {
    auto [fMin, fMax] = std::minmax_element(p.firstFrameMs.begin(), p.firstFrameMs.end());
    auto [rMin, rMax] = std::minmax_element(p.rssMiB.begin(), p.rssMiB.end());
    auto [aMin, aMax] = std::minmax_element(p.anonMiB.begin(), p.anonMiB.end());
    std::printf(
        "%-16s first frame %7.1f ms (%.1f-%.1f)  rss %6.1f MiB (%.1f-%.1f)  anon %5.1f MiB (%.1f-%.1f)\n",
        p.name.c_str(), median(p.firstFrameMs), *fMin, *fMax, median(p.rssMiB), *rMin, *rMax,
        median(p.anonMiB), *aMin, *aMax);
  }
  // Each program beside the last one named (the floor), median over median.
  if (programs.size() > 1) {
    const Program& floor = programs.back();
    std::printf("\nratios to %s (medians):\n", floor.name.c_str());
    for (std::size_t i = 0; i + 1 < programs.size(); ++i) {
      const Program& p = programs[i];
      std::printf("%-16s first frame %.2fx  rss %.2fx  anon %.2fx\n", p.name.c_str(),
                  median(p.firstFrameMs) / median(floor.firstFrameMs),
                  median(p.rssMiB) / median(floor.rssMiB), median(p.anonMiB) / median(floor.anonMiB));
    }
  }
  return 0;
}
