#pragma once

// Samples the round-trip time through the tunnel of a connected session
// every interval and hands each sample to the session's statistics. Once
// stopped it never ticks or adds a sample again; sampling again needs a new
// sampler.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace qb {

class SessionRttSampler {
 public:
  using Millis = std::chrono::milliseconds;

  // notConnected: stopped or the session is gone; inFlight: the previous
  // probe still runs; busy: the tunnel is loaded, which would inflate the
  // round trip; metered: enough samples for a metered network; failed: the
  // probe got no answer.
  enum class TickResult { notConnected, inFlight, busy, metered, failed, sampled };

  struct Hooks {
    // The session statistics collector's intake.
    std::function<void(Millis)> addSample;
    // One round-trip probe through the tunnel; none when it got no answer.
    std::function<boost::asio::awaitable<std::optional<Millis>>()> probe;
    // Whether the session is still connected.
    std::function<bool()> connected;
    // The collector's round-trip sample count, its peak download rate and
    // its latest window's download rate; absent reads as 0.
    std::function<std::size_t()> sampleCount;
    std::function<double()> peakDown;
    std::function<double()> lastWindowDown;
  };

  SessionRttSampler(boost::asio::any_io_executor executor, Hooks hooks, bool metered, Millis interval);
  SessionRttSampler(const SessionRttSampler&) = delete;
  SessionRttSampler& operator=(const SessionRttSampler&) = delete;
  // Stops: a dropped sampler leaves no timer behind.
  ~SessionRttSampler();

  // Makes the periodic timer, unless stopped or already started.
  void start();
  // Final: sets the stopped flag, cancels and drops the timer. Safe at any
  // time, any number of times.
  void stop();
  // One sample. A probe still running when stop came is dropped.
  boost::asio::awaitable<TickResult> tick();

  // Share of the peak download rate above which the tunnel counts as busy.
  static constexpr double kBusyShare = 0.7;
  // A metered network gets at most this many samples.
  static constexpr std::size_t kMeteredSamples = 3;

  bool stopped() const noexcept;
  bool hasTimer() const noexcept;
  bool probeInFlight() const noexcept;
  bool metered() const noexcept;

 private:
  struct State;
  struct Periodic;
  static boost::asio::awaitable<TickResult> tickOn(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> runTimer(std::shared_ptr<State> s, std::shared_ptr<Periodic> p);

  std::shared_ptr<State> _s;
};

}  // namespace qb
