/*
 * Times each built-in server through the user's proxy choice and reports which one answered
 * fastest. The probes are gathered in server order and awaited together, so `times[i]` has to
 * belong to `servers[i]` through the rest of the run. One pass picks the winner, and a second
 * builds the JSON entries and the text lines side by side. Both forms go to the context's output,
 * and the exit code tells whether any server answered.
 */
#include <boost/json/array.hpp>

#include "cli/account/credentials.hpp"
#include "cli/shell/command.hpp"
#include "cli/shell/exit_codes.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::cli {

namespace {

using Latency = std::optional<std::chrono::nanoseconds>;

// Text of `width` or more comes back unpadded, so the next column would touch it: "buc-1" at width
// 7 gets two spaces.
std::string padTo(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

boost::asio::awaitable<int> runServers(CommandContext& ctx) {
  auto proxy = proxyFor(ctx);
  auto servers = builtinServers();
  std::vector<boost::asio::awaitable<Latency>> probes;
  for (const auto& server : servers) probes.push_back(ctx.deps.probeServer(server, proxy));
  auto times = co_await rt::whenAll(std::move(probes));

  // "buc-1" unless it did not answer or "buc-2" was strictly faster.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!times[i]) continue;
    // Compares full nanoseconds, so 20.1 ms beats 20.9 ms although both print as 20 ms; an exact
    // tie keeps the earlier server.
    if (!chosen || *times[i] < *times[*chosen]) chosen = i;
  }
  boost::json::array list;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    boost::json::object entry;
    entry["id"] = servers[i].id;
    entry["host"] = servers[i].host;
    entry["label"] = servers[i].label;
    std::optional<std::int64_t> ms;
    // The cast drops the fraction: 0.4 ms becomes 0, which still counts as an answer because only
    // an empty `ms` means unreachable.
    if (times[i]) ms = std::chrono::duration_cast<std::chrono::milliseconds>(*times[i]).count();
    entry["latencyMs"] = ms ? boost::json::value(*ms) : boost::json::value(nullptr);
    list.push_back(std::move(entry));
    lines.push_back(padTo(servers[i].id, 7) + padTo(servers[i].label, 11) +
                    (ms ? std::to_string(*ms) + " ms" : std::string("unreachable")));
  }
  boost::json::object map;
  map["servers"] = std::move(list);
  map["auto"] = chosen ? boost::json::value(servers[*chosen].id) : boost::json::value(nullptr);
  lines.push_back(chosen ? "Auto:  " + servers[*chosen].id + " (fastest)"
                         : std::string("Auto:  no server reachable"));
  ctx.output().result(map, lines);
  co_return chosen ? kExitOk : kExitNoServer;
}

}  // namespace

CommandSpec serversCommand() {
  CommandSpec spec;
  spec.name = "servers";
  spec.help =
      "Measure the response time of buc-1 and buc-2 and show the fastest (connect does not use it: it races "
      "the "
      "ranked endpoints, as the app).";
  spec.options = proxyOptions();
  spec.run = runServers;
  return spec;
}

}  // namespace qb::cli
