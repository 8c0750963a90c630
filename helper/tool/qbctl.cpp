// qbctl: drives the helper service over its socket for development and field
// tests. One short process per command; see helper/tool/README.md.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>

#include "helper/tool/qbctl_run.hpp"
#include "helper/tool/tool_failure.hpp"
#include "qb_core/runtime/error_text.hpp"

int main(int argc, char** argv) {
  namespace qbctl = qb::helper::qbctl;
  qbctl::Args args(argv + 1, argv + argc);
  boost::asio::io_context io(1);
  int code = qbctl::kExitFailed;
  qbctl::ToolDeps deps;
  deps.out = &std::cout;
  deps.err = &std::cerr;
  boost::asio::co_spawn(io, qbctl::runTool(std::move(args), qbctl::Environment::fromProcess(), deps),
                        [&](std::exception_ptr e, int result) {
                          if (e)
                            std::cerr << "error: " << qb::rt::errorText(e) << '\n';
                          else
                            code = result;
                          // The command is over: what is left on the loop
                          // (a link still closing) ends with the process.
                          io.stop();
                        });
  io.run();
  std::cout.flush();
  return code;
}
