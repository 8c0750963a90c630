#include "qb_core/runtime/notifier.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::rt {

Notifier::~Notifier() { notifyAll(); }

boost::asio::awaitable<void> Notifier::wait() {
  Timer timer(co_await boost::asio::this_coro::executor, Timer::time_point::max());
  Entry entry{&timer};
  _waiters.push_back(&entry);
  bool aborted = false;
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  if (entry.notified) co_return;  // notifyAll took the entry out; `this` may be gone
  std::erase(_waiters, &entry);
  if (aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void Notifier::notifyAll() {
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (Entry* e : waiters) {
    e->notified = true;
    e->timer->cancel();
  }
}

}  // namespace qb::rt
