#pragma once

// A connect function for tests on the manual clock: each dial:port answers
// after its scripted delay with an (unopened) socket, a refusal, a failed
// name look-up, or never. It notes every call with its start time on the
// loop clock and how many calls were in flight at most.

#include <netdb.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qb_core/net/name_resolution.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::testing {

class ScriptedConnect {
 public:
  enum class Answer { connect, refuse, noName, proxyFail, never };
  struct Script {
    Answer answer = Answer::never;
    rt::LoopClock::duration after{};
  };
  struct Call {
    std::string dial;
    int port = 0;
    rt::LoopClock::duration at{};  // since the ScriptedConnect was made
    std::optional<ProxyConfig> proxy;
    rt::LoopClock::duration timeout{};
  };

  ScriptedConnect() : _s(std::make_shared<State>()) { _s->start = rt::LoopClock::now(); }

  // An unscripted dial never answers.
  void script(const std::string& dial, int port, Answer answer,
              rt::LoopClock::duration after = std::chrono::milliseconds(0)) {
    _s->scripts[dial + ":" + std::to_string(port)] = Script{answer, after};
  }
  void script(const std::string& dial, Answer answer, rt::LoopClock::duration after = {}) {
    _s->scripts[dial] = Script{answer, after};
  }

  // The answer of every dial without a script of its own.
  void scriptOthers(Answer answer, rt::LoopClock::duration after = {}) { _s->others = Script{answer, after}; }

  const std::vector<Call>& calls() const { return _s->calls; }
  int inFlight() const { return _s->inFlight; }
  int maxInFlight() const { return _s->maxInFlight; }
  // Calls that ended by cancellation (a time-out or the caller's end).
  int cancelled() const { return _s->cancelled; }

  // A socket after `after`, for a stand-in that answers some dials itself.
  static boost::asio::awaitable<boost::asio::ip::tcp::socket> connectedAfter(rt::LoopClock::duration after) {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Timer timer(ex, after);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return boost::asio::ip::tcp::socket(ex);
  }

  ConnectFn fn() const {
    auto s = _s;
    return
        [s](std::string host, int port, std::optional<ProxyConfig> proxy, rt::LoopClock::duration timeout) {
          return run(s, std::move(host), port, std::move(proxy), timeout);
        };
  }

 private:
  struct State {
    rt::LoopClock::time_point start;
    std::map<std::string, Script> scripts;
    Script others;
    std::vector<Call> calls;
    int inFlight = 0;
    int maxInFlight = 0;
    int cancelled = 0;
  };

  static boost::asio::awaitable<boost::asio::ip::tcp::socket> run(std::shared_ptr<State> s, std::string host,
                                                                  int port, std::optional<ProxyConfig> proxy,
                                                                  rt::LoopClock::duration timeout) {
    s->calls.push_back(Call{host, port, rt::LoopClock::now() - s->start, proxy, timeout});
    Script script = s->others;
    if (auto it = s->scripts.find(host + ":" + std::to_string(port)); it != s->scripts.end())
      script = it->second;
    else if (auto byHost = s->scripts.find(host); byHost != s->scripts.end())
      script = byHost->second;
    ++s->inFlight;
    s->maxInFlight = std::max(s->maxInFlight, s->inFlight);
    struct Leave {
      State* s;
      ~Leave() { --s->inFlight; }
    } leave{s.get()};
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Timer timer(ex, script.answer == Answer::never ? std::chrono::hours(24 * 365) : script.after);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      ++s->cancelled;
      throw;
    }
    switch (script.answer) {
      case Answer::connect:
        co_return boost::asio::ip::tcp::socket(ex);
      case Answer::refuse:
        throw boost::system::system_error(make_error_code(boost::asio::error::connection_refused));
      case Answer::noName:
        throw boost::system::system_error(boost::system::error_code(EAI_NONAME, nameResolutionCategory()));
      case Answer::proxyFail:
        throw ProxyTunnelException(502, "Proxy answered 502");
      case Answer::never:
        break;
    }
    throw boost::system::system_error(make_error_code(boost::asio::error::timed_out));
  }

  std::shared_ptr<State> _s;
};

}  // namespace qb::testing
