/*
 * Turns the kernel's link, address and route announcements into one mark that a caller polls.
 * Opening binds a netlink socket and starts a coroutine that waits until it is readable and drains
 * it; takeChanged drains it as well, then reads and clears the mark. Both work on the same State
 * without a lock, so they must not run at the same time.
 */
#include "helper/platform/linux/net/route_change_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "qb_core/runtime/spawn.hpp"

namespace qb::helper {

namespace asio = boost::asio;

struct RouteChangeWatch::State {
  State(const asio::any_io_executor& ex, int fd) : socket(ex, fd) {}
  asio::posix::stream_descriptor socket;
  // The first look always reads.
  bool changed = true;
  bool broken = false;
};

namespace {

// Takes every waiting announcement; their content does not matter.
void drainAnnouncements(RouteChangeWatch::State& s) {
  // Only the arrival counts, so a message longer than this may be cut off without harm.
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const auto n = ::recv(s.socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      s.changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty queue is the one way out that leaves the watch alive.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // ENOBUFS: announcements were lost; anything else: the watch is over.
    s.changed = true;
    if (n < 0 && errno == ENOBUFS) continue;
    s.broken = true;
    return;
  }
}

asio::awaitable<void> listenForAnnouncements(std::shared_ptr<RouteChangeWatch::State> s) {
  while (!s->broken) {
    auto [ec] = co_await s->socket.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s->broken = true;
      s->changed = true;
      co_return;
    }
    drainAnnouncements(*s);
  }
}

}  // namespace

std::shared_ptr<RouteChangeWatch> RouteChangeWatch::open(const asio::any_io_executor& executor) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto state = std::make_shared<State>(executor, fd);
  // The coroutine shares the State, not the watch, so the watch can be destroyed while a wait is
  // pending.
  rt::spawn(executor, listenForAnnouncements(state));
  return std::shared_ptr<RouteChangeWatch>(new RouteChangeWatch(std::move(state)));
}

RouteChangeWatch::RouteChangeWatch(std::shared_ptr<State> state) : _state(std::move(state)) {}

RouteChangeWatch::~RouteChangeWatch() {
  // Ends the coroutine's loop; closing the socket then cancels its pending wait, and the State
  // lives until the coroutine lets go of it.
  _state->broken = true;
  boost::system::error_code ignored;
  _state->socket.close(ignored);
}

bool RouteChangeWatch::takeChanged() {
  // Announcements already queued count even when the loop has not run yet.
  if (!_state->broken) drainAnnouncements(*_state);
  // A broken watch answers true on each call, so the caller goes back to reading every time.
  const bool changed = _state->changed || _state->broken;
  _state->changed = false;
  return changed;
}

}  // namespace qb::helper
