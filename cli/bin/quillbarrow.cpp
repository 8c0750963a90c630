// quillbarrow: the command-line client. One short process per command: the
// engine-only commands run here, every other line in quillbarrow-full,
// which this process becomes (same process id, arguments, environment and
// terminal).

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/bin/guarded_main.hpp"
#include "cli/shell/deps.hpp"
#include "cli/shell/light_line.hpp"

namespace {

std::filesystem::path fullProgramPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the installed place is all there is to try.
  if (ec) self = std::filesystem::path("/usr/bin") / "quillbarrow";
  return qb::cli::fullProgramFor(self);
}

}  // namespace

int main(int argc, char** argv) {
  // A start without even its own name (an empty argument list) has no line.
  if (argc < 1) return 64;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!qb::cli::isLightLine(args)) {
    const auto full = fullProgramPath();
    ::execv(full.c_str(), argv);
    const int error = errno;
    std::cerr << "quillbarrow: cannot run " << full.string() << ": " << std::strerror(error) << '\n';
    return 1;
  }
  return qb::cli::guardedMain([&] {
    auto deps = qb::cli::CliDeps::local(environ);
    return qb::cli::runLightLine(args, deps);
  });
}
