#include "helper/engine/session/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// How the run ended: its error, or null.
asio::awaitable<std::exception_ptr> endOf(rt::SharedTask<void> run) {
  std::exception_ptr error;
  try {
    co_await run.wait();
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

}  // namespace

Session::Session(ConnectRequest request, bool tcpOnly, std::optional<int> transports,
                 VirtualMacPolicy macPolicy, AutoIntent intent, std::shared_ptr<PlanRun> plan)
    : request(std::move(request)),
      tcpOnly(tcpOnly),
      transports(transports),
      macPolicy(std::move(macPolicy)),
      plan(std::move(plan)),
      intent(std::move(intent)) {}

asio::awaitable<void> Session::sleep(rt::LoopClock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (cancelled()) co_return;
  rt::Timer timer(co_await asio::this_coro::executor, d);
  // The losing side is cancelled by the race: the timer when the cancel comes
  // first, the wait for the signal when the time is up.
  auto token = _cancel;
  co_await (timer.async_wait(asio::use_awaitable) || token.wait());
}

void Session::setDone(rt::SharedTask<void> run) {
  if (_done) throw std::logic_error("the session's run was already set");
  _done.emplace(std::move(run));
}

asio::awaitable<bool> Session::waitDone(rt::LoopClock::duration limit) {
  if (!_done) co_return true;
  auto run = *_done;
  auto ended = co_await rt::tryWithTimeout(endOf(std::move(run)), limit);
  if (!ended) co_return false;
  if (*ended && !_doneErrorReported) {
    _doneErrorReported = true;
    rt::reportUnhandled(*ended);
  }
  co_return true;
}

}  // namespace qb::helper
