// quillbarrow-full: the whole command-line client, every command. The
// quillbarrow program runs it for each line it does not serve itself.

#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/shell/cli.hpp"
#include "cli/shell/deps.hpp"

int main(int argc, char** argv) {
  // The name the user started: ps, pgrep and killall find "quillbarrow"
  // whichever of the two programs runs the line.
  ::prctl(PR_SET_NAME, "quillbarrow", 0, 0, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 1;
  try {
    auto deps = qb::cli::CliDeps::system(environ);
    code = qb::cli::runCli(args, deps);
  } catch (const std::exception& e) {
    // A failure no command expects: one line and a plain failure code,
    // never an abort.
    std::cout.flush();
    std::cerr << "quillbarrow: " << e.what() << '\n';
    code = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return code;
}
