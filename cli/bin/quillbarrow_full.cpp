// quillbarrow-full: the whole command-line client, every command. The
// quillbarrow program runs it for each line it does not serve itself.

#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/bin/guarded_main.hpp"
#include "cli/shell/cli.hpp"
#include "cli/shell/deps.hpp"

int main(int argc, char** argv) {
  // The name the user started: ps, pgrep and killall find "quillbarrow"
  // whichever of the two programs runs the line.
  ::prctl(PR_SET_NAME, "quillbarrow", 0, 0, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qb::cli::guardedMain([&] {
    auto deps = qb::cli::CliDeps::system(environ);
    return qb::cli::runCli(args, deps);
  });
}
