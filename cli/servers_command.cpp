#include "cli/command.hpp"
#include "cli/pending_command.hpp"

namespace qb::cli {

CommandSpec serversCommand() {
  CommandSpec spec;
  spec.name = "servers";
  spec.help =
      "Measure the response time of buc-1 and buc-2 and show the fastest (connect does not use it: it races "
      "the ranked endpoints, as the app).";
  spec.options = proxyOptions();
  spec.run = pendingRun();
  return spec;
}

}  // namespace qb::cli
