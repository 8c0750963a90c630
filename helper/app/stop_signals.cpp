#include "helper/app/stop_signals.hpp"

#include <csignal>

namespace qb::helper {

StopSignals::StopSignals(boost::asio::any_io_executor executor, Log log, std::function<void()> onFirst)
    : _signals(std::move(executor), SIGTERM, SIGINT), _log(std::move(log)), _onFirst(std::move(onFirst)) {}

std::shared_ptr<StopSignals> StopSignals::watch(boost::asio::any_io_executor executor, Log log,
                                                std::function<void()> onFirst) {
  auto s = std::make_shared<StopSignals>(std::move(executor), std::move(log), std::move(onFirst));
  s->_wait();
  return s;
}

void StopSignals::cancel() {
  _cancelled = true;
  _signals.cancel();
}

void StopSignals::_wait() {
  _signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int number) {
    if (ec || self->_cancelled) return;
    self->_log.info(std::string("received ") + (number == SIGTERM ? "SIGTERM" : "SIGINT"));
    const bool first = !self->_received;
    self->_received = true;
    // Listen again before acting: a second signal during the stop is logged
    // and ignored, never left to its default action.
    self->_wait();
    if (first && self->_onFirst) self->_onFirst();
  });
}

}  // namespace qb::helper
