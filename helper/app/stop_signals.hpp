#pragma once

// SIGTERM and SIGINT as events on the helper's loop: each is logged, the
// first one starts the stop, later ones change nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>

#include "helper/util/log.hpp"

namespace qb::helper {

class StopSignals : public std::enable_shared_from_this<StopSignals> {
 public:
  // Listens from the call on; `onFirst` runs once, for the first signal.
  static std::shared_ptr<StopSignals> watch(boost::asio::any_io_executor executor, Log log,
                                            std::function<void()> onFirst);
  // Stops listening (the signals' default actions do not come back while
  // the loop runs).
  void cancel();
  bool received() const noexcept { return _received; }

  StopSignals(boost::asio::any_io_executor executor, Log log, std::function<void()> onFirst);

 private:
  void _wait();

  boost::asio::signal_set _signals;
  Log _log;
  std::function<void()> _onFirst;
  bool _received = false;
  bool _cancelled = false;
};

}  // namespace qb::helper
