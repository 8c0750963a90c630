/*
 * Answers the version command with the client's own version and, when the engine can be asked, the
 * engine's version and protocol. The coroutine connects, calls hello, closes the link and then
 * prints one result in two forms, a JSON object and text lines; an unreachable engine still ends
 * in kExitOk.
 */
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <exception>

#include "cli/shell/cli.hpp"
#include "cli/shell/command.hpp"
#include "cli/shell/engine_link.hpp"
#include "cli/shell/exit_codes.hpp"

namespace qb::cli {

namespace {

boost::asio::awaitable<int> runVersion(CommandContext& ctx) {
  // Any failure of the link or the call means the engine is not reachable:
  // `version` still answers for the client itself.
  std::optional<boost::json::object> hello;
  // Declared outside the try so that a link whose hello call failed is still closed below;
  // co_await is not allowed inside a catch handler.
  std::shared_ptr<helper::HelperClient> client;
  try {
    auto path = enginePath(ctx.deps, ctx.socket);
    client = co_await ctx.deps.connectEngine(std::move(path));
    if (client) {
      auto answer = co_await client->call("hello");
      // An answer that is no object leaves hello empty, which counts as not reachable.
      if (auto* map = answer.if_object()) hello = std::move(*map);
    }
  } catch (const std::exception&) {
    hello.reset();
  }
  if (client) {
    try {
      // A failing close is ignored: the answer is already in hand.
      co_await client->close();
    } catch (const std::exception&) {
    }
  }
  boost::json::value version = nullptr;
  boost::json::value protocol = nullptr;
  if (hello) {
    if (auto* v = hello->if_contains("version")) version = *v;
    if (auto* p = hello->if_contains("protocol")) protocol = *p;
  }
  boost::json::object map;
  map["cli"] = kCliVersion;
  map["engine"] = version;
  map["protocol"] = protocol;
  // Strings are returned bare because serialize would put quotes around them; a protocol number 3
  // becomes "3".
  auto text = [](const boost::json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_null()) return std::string("null");
    return boost::json::serialize(v);
  };
  std::string engineLine = hello && !version.is_null()
                               ? "engine: " + text(version) + " (protocol " + text(protocol) + ")"
                               : std::string("engine: not reachable");
  ctx.output().result(map, {std::string("quillbarrow ") + kCliVersion, engineLine});
  co_return kExitOk;
}

}  // namespace

CommandSpec versionCommand() {
  CommandSpec spec;
  spec.name = "version";
  spec.help = "Show the CLI version and the engine version.";
  spec.run = runVersion;
  return spec;
}

}  // namespace qb::cli
