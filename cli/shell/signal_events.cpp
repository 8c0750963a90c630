/*
 * Builds a function that turns the given signals into calls on an executor. Each use of it makes a
 * signal set and a wait that starts again after every signal, and the returned handle's deleter
 * ends both.
 */
#include "cli/shell/signal_events.hpp"

#include <boost/asio/signal_set.hpp>
#include <vector>

namespace qb::cli {

SignalEvents signalEvents(std::initializer_list<int> signals) {
  return [numbers = std::vector<int>(signals)](boost::asio::any_io_executor ex,
                                               std::function<void()> onSignal) -> std::shared_ptr<void> {
    auto set = std::make_shared<boost::asio::signal_set>(ex);
    for (int n : numbers) set->add(n);
    auto wait = std::make_shared<std::function<void()>>();
    // The waits hold weak references: with strong ones the stored function would own itself and
    // never be freed.
    std::weak_ptr<boost::asio::signal_set> weak = set;
    *wait = [weak, onSignal, wait_ = std::weak_ptr<std::function<void()>>(wait)] {
      auto s = weak.lock();
      if (!s) return;
      s->async_wait([weak, onSignal, wait_](const boost::system::error_code& ec, int) {
        // Cancelling completes the pending wait with an error, so onSignal is not called for it.
        if (ec) return;
        onSignal();
        if (auto again = wait_.lock()) (*again)();
      });
    };
    (*wait)();
    // The handle keeps the set and its waiting loop.
    return std::shared_ptr<void>(new int(0), [set, wait](int* p) mutable {
      delete p;
      boost::system::error_code ec;
      set->cancel(ec);
      set->clear(ec);
      *wait = nullptr;
    });
  };
}

}  // namespace qb::cli
