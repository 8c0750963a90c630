#pragma once

// qbctl: one command over one link to the helper service. The link is opened
// before the command is looked at; the command prints its result on standard
// output, a failure is one line on standard error, and the exit code tells
// the outcome (tool_failure.hpp). Nothing is written to disk.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "helper/client/helper_client.hpp"
#include "helper/tool/command_line.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper::qbctl {

inline constexpr std::string_view kUsage = "usage: qbctl status|connect|disconnect|wait";

// What the tool reads from its environment; an unset variable is empty.
struct Environment {
  std::optional<std::string> socketPath;  // QUILLBARROW_SOCKET; none: the system helper's
  std::string user;                       // QB_USER
  std::string password;                   // QB_PASS
  std::string proxyUser;                  // QB_PROXY_USER
  std::string proxyPassword;              // QB_PROXY_PASS

  static Environment fromProcess();
};

using ServerListFetch =
    std::function<boost::asio::awaitable<ServersResult>(std::string user, std::string password)>;

struct ToolDeps {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The owner the socket file and the serving process must have before
  // anything (the password above all) is sent.
  uid_t helperUid = 0;
  rt::LoopClock::duration callLimit = HelperClient::kDefaultCallLimit;
  // The account service's server list for "--cdn"; empty: the one
  // qbctl-servers fetches (server_list_program.hpp).
  ServerListFetch fetchServers;
};

// Runs the command line (without the program name) and gives the exit code.
// Never throws for anything the helper or the user does.
boost::asio::awaitable<int> runTool(Args args, Environment env, ToolDeps deps);

}  // namespace qb::helper::qbctl
