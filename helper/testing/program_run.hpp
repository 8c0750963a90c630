#pragma once

// Runs a program as a child process for a test: standard input from
// /dev/null, standard output and error into files, and a deadline after
// which the child is killed and the test fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qb::testing {

struct ProgramRun {
  int code = -1;  // -1: did not start, did not end, or ended by a signal
  std::string out;
  std::string err;
};

inline std::string readWholeFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `argv[0]` is the program's path; `environment` is all the child gets.
inline ProgramRun runProgramUntil(std::vector<std::string> argv, std::vector<std::string> environment,
                                  const std::string& outFile, const std::string& errFile,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : environment) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun ran;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << spawned;
    return ran;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end";
      return ran;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status)) << argv[0] << " ended by signal " << WTERMSIG(status);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = readWholeFile(outFile);
  ran.err = readWholeFile(errFile);
  return ran;
}

}  // namespace qb::testing
