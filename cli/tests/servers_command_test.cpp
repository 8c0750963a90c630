/*
 * Runs the `servers` command on made-up probe times and compares its complete output and exit
 * code. ServersCli replaces the probe with one that answers from a table by server id and notes
 * whether a proxy was passed, so the times must be set before the run.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cli/tests/cli_fakes.hpp"

namespace qb::cli {
namespace {

using namespace std::chrono_literals;

struct ServersCli : testing::FakeCli {
  std::map<std::string, std::optional<std::chrono::nanoseconds>> times;
  std::vector<bool> proxied;
  ServersCli() {
    // The lambda keeps `this`, so the object must stay where it is while commands run. An id
    // absent from `times` yields an empty optional, which means unreachable.
    deps.probeServer = [this](VpnServer server, std::optional<ProxyConfig> proxy)
        -> boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> {
      proxied.push_back(proxy.has_value());
      co_return times[server.id];
    };
  }
};

TEST(CliServers, TheFastestIsChosenTiesGoToBuc1AndNoneAnsweringIsExit7) {
  struct Case {
    std::optional<std::chrono::nanoseconds> one, two;
    int code;
    std::string text;
  };
  // Times are cut to whole milliseconds, not rounded: 42'900us prints as 42 ms. An unreachable
  // server still gets its line but can't be chosen.
  const std::vector<Case> cases = {
      {42'900us, 50ms, 0, "buc-1  Romania 1  42 ms\nbuc-2  Romania 2  50 ms\nAuto:  buc-1 (fastest)\n"},
      {50ms, 49ms, 0, "buc-1  Romania 1  50 ms\nbuc-2  Romania 2  49 ms\nAuto:  buc-2 (fastest)\n"},
      {30ms, 30ms, 0, "buc-1  Romania 1  30 ms\nbuc-2  Romania 2  30 ms\nAuto:  buc-1 (fastest)\n"},
      {std::nullopt, 80ms, 0,
       "buc-1  Romania 1  unreachable\nbuc-2  Romania 2  80 ms\nAuto:  buc-2 (fastest)\n"},
      {std::nullopt, std::nullopt, 7,
       "buc-1  Romania 1  unreachable\nbuc-2  Romania 2  unreachable\nAuto:  no server reachable\n"},
  };
  for (const auto& c : cases) {
    ServersCli cli;
    cli.times = {{"buc-1", c.one}, {"buc-2", c.two}};
    EXPECT_EQ(cli.run({"servers"}), c.code);
    EXPECT_EQ(cli.console->outText, c.text);
    EXPECT_EQ(cli.console->errText, "");
  }
  ServersCli json;
  json.times = {{"buc-1", std::nullopt}, {"buc-2", std::nullopt}};
  // Finding no server still prints the normal JSON document, with nulls, beside exit code 7.
  EXPECT_EQ(json.run({"servers", "--json", "--proxy", "10.0.0.1:3128"}), 7);
  EXPECT_EQ(json.console->outText,
            "{\"servers\":[{\"id\":\"buc-1\",\"host\":\"buc-1.quillbarrow.net\",\"label\":\"Romania "
            "1\",\"latencyMs\":"
            "null},{\"id\":\"buc-2\",\"host\":\"buc-2.quillbarrow.net\",\"label\":\"Romania "
            "2\",\"latencyMs\":null}],"
            "\"auto\":null}\n");
  EXPECT_EQ(json.proxied, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace qb::cli
