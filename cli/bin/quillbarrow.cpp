// quillbarrow: the command-line client. One short process per command.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/deps.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto deps = qb::cli::CliDeps::system(environ);
  int code = qb::cli::runCli(args, deps);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
