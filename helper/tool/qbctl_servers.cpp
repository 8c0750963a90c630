// qbctl-servers: the account service's server list for "qbctl connect --cdn",
// in a program of its own so that qbctl links no TLS. The account comes from
// QB_USER and QB_PASS; the answer is one JSON line (server_list_program.hpp).

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "helper/tool/server_list_program.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace {

std::string qbctlServersEnv(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "";
}

boost::asio::awaitable<qb::ServersResult> qbctlServersFetch(std::string user, std::string password) {
  qb::AccountApi api{qb::DeviceInfo{}};
  auto fetching = api.fetchServers(std::move(user), std::move(password));
  co_return co_await std::move(fetching);
}

}  // namespace

int main() {
  std::string user = qbctlServersEnv("QB_USER");
  std::string password = qbctlServersEnv("QB_PASS");
  if (user.empty() || password.empty()) {
    std::cerr << "set QB_USER and QB_PASS\n";
    return qb::helper::qbctl::kExitUsage;
  }
  boost::asio::io_context io(1);
  int code = qb::helper::qbctl::kExitFailed;
  boost::asio::co_spawn(io, qbctlServersFetch(std::move(user), std::move(password)),
                        [&](std::exception_ptr e, qb::ServersResult result) {
                          if (e) {
                            std::cerr << "error: " << qb::rt::errorText(e) << '\n';
                          } else {
                            std::cout << qb::helper::qbctl::serverListAnswer(result) << '\n';
                            code = qb::helper::qbctl::kExitOk;
                          }
                          // Whatever is left on the loop ends with the process.
                          io.stop();
                        });
  io.run();
  std::cout.flush();
  return std::cout ? code : qb::helper::qbctl::kExitFailed;
}
