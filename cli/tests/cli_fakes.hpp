/*
 * Lets tests run whole commands in memory. The fake command line fills a dependency record with a
 * scripted console, a map as keyring, a map as state folder, a fixed clock and an engine
 * connection that fails, then hands it to the real entry point. Tests set inputs and failures
 * before the run and read the texts, entries and call logs after it. The record's functions
 * capture the fixture itself, so it must stay in place while they are in use.
 */
#pragma once

// A console that keeps what was written and hands out scripted input, and a
// dependency record over it with no helper and no state folder.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/shell/cli.hpp"
#include "cli/shell/console.hpp"
#include "cli/shell/deps.hpp"
#include "cli/shell/keyring.hpp"

namespace qb::cli::testing {

class FakeConsole : public IoConsole {
 public:
  std::string outText;
  std::string errText;
  bool terminal = false;
  std::deque<std::optional<std::string>> input;
  std::vector<std::string> prompts;

  // Runs after each output line has been added, so a test can act in the middle of a command.
  std::function<void()> afterOut;
  void out(std::string_view text) override {
    (outText += text) += '\n';
    if (afterOut) afterOut();
  }
  void err(std::string_view text) override { (errText += text) += '\n'; }
  bool interactive() override { return terminal; }
  // As the real console: every "\r" of the line is dropped.
  std::optional<std::string> readStdinLine() override {
    auto line = next();
    if (line) std::erase(*line, '\r');
    return line;
  }
  std::optional<std::string> prompt(std::string_view text, bool) override {
    // The text is logged without a check for a terminal, and the line comes back with any carriage
    // return still in it.
    prompts.emplace_back(text);
    return next();
  }

 private:
  std::optional<std::string> next() {
    // An exhausted script reads as the end of input. A queued empty optional does the same once
    // and is then used up, so lines can follow it.
    if (input.empty()) return std::nullopt;
    auto line = input.front();
    input.pop_front();
    return line;
  }
};

class MemoryKeyring : public Keyring {
 public:
  std::map<std::string, std::string> entries;
  // Changes just the answer of the availability check; reads and writes keep working on the map.
  bool isAvailable = true;
  // Keys whose write fails; a remove of any key fails when set.
  std::vector<std::string> failWrites;
  bool failRemoves = false;
  // Holds each read, write and remove in order, including those that then fail, but not
  // availability checks.
  std::vector<std::string> calls;

  std::string name() const override { return "Test keyring"; }
  bool available() override { return isAvailable; }
  std::optional<std::string> read(const std::string& key) override {
    calls.push_back("read " + key);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& key, const std::string& value) override {
    calls.push_back("write " + key);
    // The failure comes before the assignment, so an older value under the key stays.
    for (const auto& k : failWrites)
      if (k == key) throw KeyringException("cannot store the " + key);
    entries[key] = value;
  }
  void remove(const std::string& key) override {
    calls.push_back("remove " + key);
    if (failRemoves) throw KeyringException("cannot remove the " + key);
    entries.erase(key);
  }
};

struct FakeCli {
  std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  std::map<std::string, std::string> state;
  CliDeps deps;
  int engineConnects = 0;
  // The watch's Ctrl+C: set while a command listens.
  std::function<void()> interrupt;
  // SIGTERM or SIGHUP: set while a command listens.
  std::function<void()> stop;

  FakeCli() {
    deps.console = console;
    deps.keyring = keyring;
    deps.connectEngine =
        [this](std::optional<std::string>) -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
      ++engineConnects;
      throw std::runtime_error("connection refused");
      // Never reached, but it makes the lambda a coroutine. The exception therefore comes out
      // where the connection is awaited and not at the call.
      co_return nullptr;
    };
    deps.interrupts = [this](boost::asio::any_io_executor,
                             std::function<void()> fn) -> std::shared_ptr<void> {
      interrupt = std::move(fn);
      // The handle stands for the listening: when its last owner lets go, the deleter clears the
      // callback. The int is there just to give the pointer something to own.
      return std::shared_ptr<void>(new int(0), [this](int* p) {
        delete p;
        interrupt = nullptr;
      });
    };
    deps.stops = [this](boost::asio::any_io_executor, std::function<void()> fn) -> std::shared_ptr<void> {
      // Works like the interrupt hook, with its own callback, so a test can fire either one alone.
      stop = std::move(fn);
      return std::shared_ptr<void>(new int(0), [this](int* p) {
        delete p;
        stop = nullptr;
      });
    };
    // The clock stands at the epoch, which keeps printed times and ages the same in each run.
    deps.now = [] { return std::chrono::system_clock::time_point{}; };
    deps.readState = [this](const std::string& n) -> std::optional<std::string> {
      auto it = state.find(n);
      if (it == state.end()) return std::nullopt;
      return it->second;
    };
    deps.writeState = [this](const std::string& n, const std::string& t) { state[n] = t; };
    deps.deleteState = [this](const std::string& n) { state.erase(n); };
  }

  // State, keyring and console texts carry over to a second run on the same object.
  int run(std::vector<std::string> args) { return runCli(args, deps); }
};

}  // namespace qb::cli::testing
