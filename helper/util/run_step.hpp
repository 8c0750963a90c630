#pragma once

// One step of a teardown or a recovery: it runs, and whatever happens the
// sequence goes on to the next step. A failure is logged (warn)
// "<label> failed: <error>" and never thrown, cancellation included; a step
// that takes kSlowStep or longer is logged (info) "<label> took <n> ms", so
// a slow teardown shows which step held it up.
//
//   co_await runStep(log, "stopDhcp", network.stopDhcp());
//
// Gives true (void steps) or the value when the step succeeded, false or
// none when it failed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

inline constexpr std::chrono::seconds kSlowStep{2};

template <class T>
using StepResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
void endStep(const Log& log, const std::string& label, rt::LoopClock::duration took,
             const std::exception_ptr& error);
}

template <class T>
boost::asio::awaitable<StepResult<T>> runStep(Log log, std::string label, boost::asio::awaitable<T> op) {
  const auto start = rt::LoopClock::now();
  std::exception_ptr error;
  StepResult<T> result{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      result = true;
    } else {
      result.emplace(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
  detail::endStep(log, label, rt::LoopClock::now() - start, error);
  co_return result;
}

}  // namespace qb::helper
