// The engine-only part of the composition root: what status, disconnect
// and version use, shared by quillbarrow and quillbarrow-full.

#include <csignal>

#include "cli/account/secret_tool_keyring.hpp"
#include "cli/shell/deps.hpp"
#include "cli/shell/signal_events.hpp"
#include "cli/shell/state_files.hpp"
#include "process/system_command_runner.hpp"

namespace qb::cli {

// system() starts from this record and adds the account, probe and upload parts, so a field set
// here serves both programs. The commands run from quillbarrow can rely on these fields alone.
CliDeps CliDeps::local(char** environ) {
  CliDeps deps;
  deps.env = envFromProcess(environ);
  deps.console = std::make_shared<SystemConsole>();
  deps.keyring = SecretToolKeyring::forPlatform(std::make_shared<SystemCommandRunner>(), deps.env);
  deps.connectEngine = [](std::optional<std::string> path) {
    return helper::HelperClient::connect(std::move(path));
  };
  deps.interrupts = signalEvents({SIGINT});
  deps.stops = signalEvents({SIGTERM, SIGHUP});
  deps.now = [] { return std::chrono::system_clock::now(); };
  // The three state functions below each capture a copy of the environment. They are called long
  // after this function has returned, when a reference to the local record would dangle.
  auto env = deps.env;
  deps.readState = [env](const std::string& name) { return readStateFile(env, name); };
  deps.writeState = [env](const std::string& name, const std::string& text) {
    writeCliStateFile(env, name, text);
  };
  deps.deleteState = [env](const std::string& name) { deleteStateFile(env, name); };
  return deps;
}

}  // namespace qb::cli
