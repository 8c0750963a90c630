#pragma once

// Operations that must not overlap (edits of one file, runs of one program)
// queued one after another. Each caller awaits its own operation and gets its
// own result or exception; a failure, or a caller that stops waiting, frees
// the turn for the next one, so nothing breaks the chain.
//
// The operation runs inside the caller's coroutine once its turn comes: an
// Asio cancellation of the caller cancels its operation (or takes it out of
// the queue while it still waits). Turns go in the order the calls are
// awaited.
//
// The queue is bounded: a caller that finds `limit` operations running or
// waiting fails at once with SerialChainFull, and the chain goes on.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>

#include "qb_core/runtime/notifier.hpp"

namespace qb::rt {

class SerialChainFull : public std::runtime_error {
 public:
  SerialChainFull() : std::runtime_error("too many operations queued") {}
};

class SerialChain {
  struct State {
    explicit State(std::size_t limit) : limit(limit) {}
    std::size_t limit;
    std::uint64_t nextTicket = 0;
    std::deque<std::uint64_t> queue;  // the front one runs
    Notifier turn;
  };

 public:
  static constexpr std::size_t kDefaultLimit = 64;

  explicit SerialChain(std::size_t limit = kDefaultLimit)
      : _s(std::make_shared<State>(limit < 1 ? 1 : limit)) {}
  SerialChain(const SerialChain&) = delete;
  SerialChain& operator=(const SerialChain&) = delete;

  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> op) {
    return runOn(_s, std::move(op));
  }

  // Running and waiting operations.
  std::size_t size() const noexcept { return _s->queue.size(); }

 private:
  // A free coroutine holding the state, so callers may outlive the chain.
  template <class T>
  static boost::asio::awaitable<T> runOn(std::shared_ptr<State> s, boost::asio::awaitable<T> op) {
    if (s->queue.size() >= s->limit) throw SerialChainFull();
    const auto ticket = s->nextTicket++;
    s->queue.push_back(ticket);
    // Leaves the queue however this caller ends: done, failed, cancelled
    // while waiting or while running, or its frame destroyed.
    struct Leave {
      State* s;
      std::uint64_t ticket;
      ~Leave() {
        const bool wasRunning = !s->queue.empty() && s->queue.front() == ticket;
        std::erase(s->queue, ticket);
        if (wasRunning) s->turn.notifyAll();
      }
    } leave{s.get(), ticket};
    while (s->queue.front() != ticket) co_await s->turn.wait();
    co_return co_await std::move(op);
  }

  std::shared_ptr<State> _s;
};

}  // namespace qb::rt
