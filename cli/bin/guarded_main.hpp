#pragma once

// The end of both command-line programs' main: the command's code, or one
// line and a plain failure code for a failure no command expects (never an
// abort), with both streams flushed.

#include <exception>
#include <iostream>

namespace qb::cli {

template <class Run>
int guardedMain(Run run) {
  int code = 1;
  try {
    code = run();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "quillbarrow: " << e.what() << '\n';
    code = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace qb::cli
