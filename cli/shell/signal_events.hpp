#pragma once

// Signals as events on the loop: while the returned handle is held, each of
// the signals calls the function (on the loop) instead of ending the
// process; dropping the handle gives them back their defaults.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <initializer_list>
#include <memory>

namespace qb::cli {

using SignalEvents =
    std::function<std::shared_ptr<void>(boost::asio::any_io_executor, std::function<void()>)>;

SignalEvents signalEvents(std::initializer_list<int> signals);

}  // namespace qb::cli
