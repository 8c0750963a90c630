#pragma once

// A console that keeps what was written and hands out scripted input, and a
// dependency record over it with no helper and no state folder.

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/console.hpp"
#include "cli/deps.hpp"

namespace qb::cli::testing {

class FakeConsole : public IoConsole {
 public:
  std::string outText;
  std::string errText;
  bool terminal = false;
  std::deque<std::optional<std::string>> input;
  std::vector<std::string> prompts;

  void out(std::string_view text) override { (outText += text) += '\n'; }
  void err(std::string_view text) override { (errText += text) += '\n'; }
  bool interactive() override { return terminal; }
  std::optional<std::string> readStdinLine() override { return next(); }
  std::optional<std::string> prompt(std::string_view text, bool) override {
    prompts.emplace_back(text);
    return next();
  }

 private:
  std::optional<std::string> next() {
    if (input.empty()) return std::nullopt;
    auto line = input.front();
    input.pop_front();
    return line;
  }
};

struct FakeCli {
  std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
  CliDeps deps;
  int engineConnects = 0;

  FakeCli() {
    deps.console = console;
    deps.connectEngine =
        [this](std::optional<std::string>) -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
      ++engineConnects;
      throw std::runtime_error("connection refused");
      co_return nullptr;
    };
    deps.now = [] { return std::chrono::system_clock::time_point{}; };
    deps.readState = [](const std::string&) { return std::optional<std::string>(); };
    deps.writeState = [](const std::string&, const std::string&) {};
    deps.deleteState = [](const std::string&) {};
  }

  int run(std::vector<std::string> args) { return runCli(args, deps); }
};

}  // namespace qb::cli::testing
