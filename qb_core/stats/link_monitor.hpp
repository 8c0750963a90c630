#pragma once

// The app's recorder of link quality during a VPN session: a sample when the
// session comes up, every 60 s while it lasts, at once when the set of
// network interfaces changes, and on demand for a diagnostics package. Each
// sample is one line of the app log; the last 20 are kept across sessions.
// When a session ends, the last sample taken during it is logged once more
// as the loss, with its age.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/stats/link_quality.hpp"
#include "qb_core/util/app_log.hpp"

namespace qb {

class LinkSampleRing {
 public:
  static constexpr std::size_t kCapacity = 20;

  // Appends; past 20 entries the oldest goes.
  void add(LinkEvent event, const LinkSample& sample);
  // The newest entry's sample.
  std::optional<LinkSample> last() const;
  std::size_t size() const noexcept { return _entries.size(); }
  const std::deque<std::pair<LinkEvent, LinkSample>>& entries() const noexcept { return _entries; }
  // Oldest first: {"event": name, ...the sample's JSON keys}.
  boost::json::array toJson() const;

 private:
  std::deque<std::pair<LinkEvent, LinkSample>> _entries;
};

class LinkMonitor : public std::enable_shared_from_this<LinkMonitor> {
 public:
  using Probe = std::function<boost::asio::awaitable<std::optional<boost::json::object>>()>;
  using Now = std::function<LinkSample::Time()>;
  using InterfaceSet = std::function<boost::asio::awaitable<std::string>()>;

  static constexpr std::chrono::seconds kPeriod{60};

  // A none probe (another platform) makes every sample none; a none
  // interface-set function never reports a change.
  static std::shared_ptr<LinkMonitor> create(boost::asio::any_io_executor ex, Probe probe, Now clock,
                                             InterfaceSet interfaces, std::shared_ptr<AppLog> log);

  // Starts watching a session (restarts the timer when one runs).
  void sessionUp();
  // Stops watching; logs the loss when a sample was taken since sessionUp.
  void sessionEnded();
  // One sample now, or the one in flight (its event wins).
  boost::asio::awaitable<std::optional<LinkSample>> sample(LinkEvent event);
  // One periodic step: network when the interface set changed, else periodic.
  boost::asio::awaitable<void> tick();
  // {"link_now": sample or null, "link_recent": the ring}.
  boost::asio::awaitable<boost::json::object> stateJson();
  // Stops the timer; the ring is kept.
  void dispose();

  const LinkSampleRing& ring() const noexcept { return _ring; }
  bool watching() const noexcept { return _timer != nullptr; }

 private:
  // Whether the interface set changed since the last look.
  boost::asio::awaitable<bool> _noteInterfaces();
  boost::asio::awaitable<std::optional<LinkSample>> _take(LinkEvent event);
  // Keeps the monitor alive while its probe runs.
  static boost::asio::awaitable<std::optional<LinkSample>> _takeHeld(std::shared_ptr<LinkMonitor> monitor,
                                                                     LinkEvent event);
  LinkMonitor(boost::asio::any_io_executor ex, Probe probe, Now clock, InterfaceSet interfaces,
              std::shared_ptr<AppLog> log);
  void stopTimer();
  static boost::asio::awaitable<void> runTimer(std::weak_ptr<LinkMonitor> self,
                                               std::shared_ptr<rt::Timer> timer);

  boost::asio::any_io_executor _ex;
  Probe _probe;
  Now _clock;
  InterfaceSet _interfaces;
  std::shared_ptr<AppLog> _log;
  LinkSampleRing _ring;
  std::shared_ptr<rt::Timer> _timer;
  std::optional<std::string> _lastInterfaces;
  std::optional<rt::SharedTask<std::optional<LinkSample>>> _inFlight;
  // Samples taken so far, and how many there were when the session came up.
  std::uint64_t _taken = 0;
  std::optional<std::uint64_t> _takenAtSessionUp;
};

}  // namespace qb
