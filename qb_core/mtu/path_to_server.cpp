/*
 * Checks several packet sizes against one host at the same time and answers with the largest that
 * passed before the time limit. Each size runs as its own spawned coroutine, and the checks report
 * into a shared state that wakes the waiting call when the last one ends. That state is reference
 * counted, since checks may go on after the call has answered.
 */
#include "qb_core/mtu/path_to_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <set>

#include "qb_core/mtu/mtu_probe.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

// Shared with the checks, which may outlive the call.
struct PathChecks {
  std::set<int> passed;
  std::size_t left = 0;
  bool answered = false;
  bool causeGiven = false;
  std::function<void(const std::string&)> cause;
  rt::Notifier done;

  void failed(const std::string& why) {
    // Only the first failure is passed on, and none once the call has answered. A size that is
    // merely too big is an outcome, not a failure, and does not come here.
    if (answered || causeGiven) return;
    causeGiven = true;
    if (cause) cause(why);
  }
  void ended() {
    if (--left == 0) done.notifyAll();
  }
};

asio::awaitable<void> checkOne(std::shared_ptr<PathChecks> s, MtuProbe probe, MtuSender sender, int size) {
  try {
    const MtuProbeOutcome outcome = co_await probe.check(sender, size);
    if (outcome == MtuProbeOutcome::ok && !s->answered) s->passed.insert(size);
  } catch (const MtuProbeUnsupported& e) {
    s->failed(e.message());
  } catch (...) {
    s->failed(rt::errorText(std::current_exception()));
  }
  s->ended();
}

asio::awaitable<void> allChecked(std::shared_ptr<PathChecks> s) {
  while (s->left > 0) co_await s->done.wait();
}

}  // namespace

asio::awaitable<std::optional<int>> probePathToServer(MtuSender sender, std::string host, int attempts,
                                                      std::chrono::milliseconds timeout,
                                                      std::function<void(const std::string&)> cause,
                                                      std::vector<int> sizes) {
  auto s = std::make_shared<PathChecks>();
  s->cause = std::move(cause);
  // Set before the checks are spawned, as each one counts it down. With no sizes it is 0 and the
  // wait ends at once.
  s->left = sizes.size();
  const MtuProbe probe{attempts, {host}};
  const auto executor = co_await asio::this_coro::executor;
  for (int size : sizes) rt::spawn(executor, checkOne(s, probe, sender, size));
  try {
    co_await rt::withTimeout(allChecked(s), timeout);
  } catch (const rt::TimeoutError&) {
    // What passed by now counts.
  }
  s->answered = true;
  // Late checks still hold the state, so dropping the callback here releases whatever it captured.
  s->cause = nullptr;
  if (s->passed.empty()) co_return std::nullopt;
  // The set is ordered, so its last element is the largest: 1400 and 1472 passing gives 1472.
  co_return *s->passed.rbegin();
}

}  // namespace qb
