#pragma once

// Runs one long computation (megabytes of scrubbing, say) on a short-lived
// thread of its own, so that the event loop goes on serving meanwhile, and
// returns its result, or throws its error, on the loop that awaited it.
//
// The work gets only what it captured: it must not touch loop state (copy
// what it needs first). When the awaiting coroutine is gone before the work
// ends, the result is dropped; nothing of the loop is touched from the
// thread, not even destroyed there. Throws std::system_error when no thread
// can be started.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qb_core/runtime/completer.hpp"

namespace qb::helper {

template <class T>
boost::asio::awaitable<T> runOffLoop(std::function<T()> work) {
  // Shared with the thread: nothing here belongs to the loop.
  struct Shared {
    std::mutex mutex;
    bool waiting = true;
    boost::asio::any_io_executor executor;
    std::weak_ptr<rt::Completer<T>> done;
  };
  auto done = std::make_shared<rt::Completer<T>>();
  auto shared = std::make_shared<Shared>();
  shared->executor = co_await boost::asio::this_coro::executor;
  shared->done = done;
  struct StopWaiting {
    std::shared_ptr<Shared> s;
    ~StopWaiting() {
      std::lock_guard lock(s->mutex);
      s->waiting = false;
    }
  } stopWaiting{shared};

  std::thread([shared, work = std::move(work)]() mutable {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    if (!shared->waiting) return;
    boost::asio::post(shared->executor, [weak = shared->done, value = std::move(value), error]() mutable {
      auto c = weak.lock();
      if (!c) return;
      if (error)
        c->fail(error);
      else
        c->complete(std::move(*value));
    });
  }).detach();
  co_return co_await done->wait();
}

}  // namespace qb::helper
