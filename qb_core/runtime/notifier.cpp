#include "qb_core/runtime/notifier.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "qb_core/runtime/timer.hpp"

namespace qb::rt {

struct Notifier::Entry {
  Timer* timer;
  bool notified = false;
};

Notifier::~Notifier() { notifyAll(); }

boost::asio::awaitable<void> Notifier::wait() {
  Timer timer(co_await boost::asio::this_coro::executor, Timer::time_point::max());
  Entry entry{&timer};
  struct Unlist {
    std::weak_ptr<List> list;
    Entry* entry;
    ~Unlist() {
      if (auto l = list.lock()) std::erase(*l, entry);
    }
  } unlist{_waiters, &entry};
  _waiters->push_back(&entry);
  // The wake-up is the timer's cancel: taken as a value, not as a thrown
  // error (a throw per wake-up cost the relay's hot loops dearly).
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  const bool aborted = static_cast<bool>(ec);
  // From here on `this` may be gone: only the frame's own state is used.
  if (aborted && !entry.notified) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void Notifier::notifyAll() {
  auto waiters = std::exchange(*_waiters, {});
  for (Entry* e : waiters) {
    e->notified = true;
    e->timer->cancel();
  }
}

}  // namespace qb::rt
