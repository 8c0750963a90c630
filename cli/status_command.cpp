#include "cli/command_base.hpp"
#include "cli/exit_codes.hpp"
#include "cli/pending_command.hpp"
#include "cli/status_output.hpp"

namespace qb::cli {

namespace {

boost::asio::awaitable<int> runStatus(CommandContext& ctx) {
  if (ctx.args.flag("watch"))
    throw CliFailure(kExitFailed, "`status --watch` is not available in this build yet", "internal");
  auto client = co_await openEngine(ctx.deps, true, ctx.socket);
  co_return co_await withLink(client, [&ctx](helper::HelperClient& link) -> boost::asio::awaitable<int> {
    auto user = knownUser(ctx.deps);
    auto status = co_await currentStatus(link);
    markSession(ctx.deps, status, user);
    ctx.output().result(statusJson(status), statusHuman(status, nowMs(ctx.deps)));
    co_return kExitOk;
  });
}

}  // namespace

CommandSpec statusCommand() {
  CommandSpec spec;
  spec.name = "status";
  spec.help = "Show the VPN state.";
  spec.options = {{"watch", 'w', OptionSpec::Kind::flag, "Follow changes and live speed until Ctrl+C.", "",
                   false, false}};
  spec.run = runStatus;
  return spec;
}

}  // namespace qb::cli
