#pragma once

// `quillbarrow connect` in-process on the manual clock: a scripted account
// service, scripted TCP dials for the races, and a scripted helper whose
// every "connect" is followed by the statuses the test lists for it.

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/tests/cli_fakes.hpp"
#include "cli/tests/fake_helper.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb::cli::testing {

namespace bj = boost::json;

// 2026-03-01T10:00:00Z
inline constexpr std::chrono::seconds kConnectT0{1772359200};

class ConnectAccountApi : public AccountApi {
 public:
  ConnectAccountApi() : AccountApi(DeviceInfo{}) {}
  std::deque<LoginResult> answers;  // the last one repeats
  int logins = 0;

  boost::asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig>,
                                            std::optional<rt::LoopClock::duration>) override {
    ++logins;
    LoginResult r = answers.empty() ? LoginResult(LoginOk{}) : answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return r;
  }
};

inline bj::object statusOf(const char* json) { return bj::parse(json).as_object(); }

// A console whose password prompt takes the user a while.
class SlowTypist : public FakeConsole {
 public:
  std::chrono::seconds typing{0};
  std::optional<std::string> prompt(std::string_view text, bool echo) override {
    rt::ManualClock::advance(typing);
    return FakeConsole::prompt(text, echo);
  }
};

struct ConnectCli : FakeCli {
  rt::ManualClock::Scope clock{std::chrono::system_clock::time_point(kConnectT0)};
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedHelperChannel>>> links =
      std::make_shared<std::vector<std::shared_ptr<ScriptedHelperChannel>>>();
  std::shared_ptr<ConnectAccountApi> api = std::make_shared<ConnectAccountApi>();
  qb::testing::ScriptedConnect net;

  // The helper: "currentStatus" answers (the last repeats), the capability
  // list, and per "connect" the statuses that follow its answer.
  std::deque<bj::object> current{statusOf(R"({"state":"disconnected"})")};
  bj::value caps = bj::array{"maxConnections", "mtu", "endpoints", "restricted", "transportSelect"};
  bool capsFail = false;
  bool capsSilent = false;  // "capabilities" is never answered
  std::deque<std::vector<bj::object>> afterConnect;
  std::vector<bj::object> beforeReply;  // sent ahead of the next connect's answer
  std::vector<bj::object> connects;
  std::vector<rt::LoopClock::time_point> connectTimes;
  int disconnects = 0;
  std::function<void()> onConnect;  // runs as the connect is answered
  // When set: the answer to each "connect" and the statuses after it, made
  // from what was sent (a plan's id is known only then).
  std::function<bj::value(const bj::object&)> connectAnswer;
  std::function<std::vector<bj::object>(const bj::object&)> statusesFor;
  // Answers methods the script does not know; none: null.
  std::function<ScriptedHelperChannel::Reply(const helper::IpcRequest&)> otherMethod;
  rt::LoopClock::time_point start = rt::LoopClock::now();

  ConnectCli() {
    deps.accountApi = api;
    deps.accountHost = "quillbarrow.net";
    deps.checkProxy = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> { co_return ProxyCheck::ok; };
    deps.now = [] { return rt::Clock::wallNow(); };
    deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "pw"}};
    deps.connectTcp = net.fn();
    deps.runLoop = [](boost::asio::io_context& io, const std::function<bool()>& done) {
      qb::testing::driveUntil(io, done, std::chrono::hours(2));
    };
    // Both built-in servers answer on every port unless a test says otherwise.
    for (const auto& e : builtinEndpoints())
      net.script(e.dial, qb::testing::ScriptedConnect::Answer::connect);
    deps.connectEngine =
        scriptedEngine(links, [this](const helper::IpcRequest& r) -> ScriptedHelperChannel::Reply {
          if (r.method == "currentStatus") {
            auto s = current.front();
            if (current.size() > 1) current.pop_front();
            return bj::value(s);
          }
          if (r.method == "capabilities") {
            if (capsFail) return helper::IpcError("unknown_method", "no such method");
            if (capsSilent) return std::nullopt;
            return caps;
          }
          if (r.method == "connect") {
            connects.push_back(r.params);
            connectTimes.push_back(rt::LoopClock::now());
            std::vector<bj::object> then;
            if (statusesFor) {
              then = statusesFor(r.params);
            } else if (!afterConnect.empty()) {
              then = afterConnect.front();
              afterConnect.pop_front();
            }
            for (const auto& st : beforeReply) links->back()->sendStatus(st);
            beforeReply.clear();
            links->back()->afterReply = [this, then] {
              for (const auto& s : then) links->back()->sendStatus(s);
              if (onConnect) onConnect();
            };
            return connectAnswer ? connectAnswer(r.params) : bj::value(nullptr);
          }
          if (r.method == "disconnect") {
            ++disconnects;
            return bj::value(nullptr);
          }
          if (otherMethod) return otherMethod(r);
          return bj::value(nullptr);
        });
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> all;
    for (const auto& l : *links) all.insert(all.end(), l->methods.begin(), l->methods.end());
    return all;
  }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(rt::LoopClock::now() - start);
  }
  // Seconds between one connect and the next.
  std::vector<long> gaps() const {
    std::vector<long> out;
    for (std::size_t i = 1; i < connectTimes.size(); ++i)
      out.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(connectTimes[i] - connectTimes[i - 1]).count());
    return out;
  }
  std::string primaryOf(std::size_t i) const {
    return std::string(connects.at(i).at("primaryHost").as_string());
  }
};

inline std::vector<bj::object> progressThen(const char* last) {
  return {statusOf(R"({"state":"connecting","serverId":"buc-1"})"), statusOf(last)};
}

inline const char* kUpBuc1 = R"({"state":"connected","serverId":"buc-1","connectedSince":1772359200000})";

// A terminal whose user types the password "pw" after `typing`.
inline std::shared_ptr<SlowTypist> slowTypist(ConnectCli& cli, std::chrono::seconds typing) {
  auto typist = std::make_shared<SlowTypist>();
  typist->terminal = true;
  typist->typing = typing;
  typist->input = {"pw"};
  cli.console = typist;
  cli.deps.console = typist;
  return typist;
}

}  // namespace qb::cli::testing
