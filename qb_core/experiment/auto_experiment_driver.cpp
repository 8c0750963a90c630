#include "qb_core/experiment/auto_experiment_driver.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb {

struct AutoExperimentDriver::State {
  boost::asio::any_io_executor executor;
  Run run;
  bool stopped = false;
  bool intent = false;
  bool running = false;
  std::unique_ptr<rt::Timer> timer;
  std::optional<ExperimentAbort> abort;  // of the run under way
};

AutoExperimentDriver::AutoExperimentDriver(boost::asio::any_io_executor executor, Run run)
    : _s(std::make_shared<State>()) {
  _s->executor = std::move(executor);
  _s->run = std::move(run);
}

AutoExperimentDriver::~AutoExperimentDriver() { stop(); }

void AutoExperimentDriver::schedule(std::chrono::milliseconds delay) {
  if (_s->stopped || _s->intent) return;
  _s->intent = true;
  _s->timer = std::make_unique<rt::Timer>(_s->executor);
  rt::spawn(_s->executor, runAfter(_s, delay));
}

boost::asio::awaitable<void> AutoExperimentDriver::runAfter(std::shared_ptr<State> s,
                                                            std::chrono::milliseconds delay) {
  rt::Timer* timer = s->timer.get();
  timer->expires_after(delay);
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (s->stopped || ec) co_return;
  ExperimentAbort abort;
  s->abort = abort;
  s->running = true;
  try {
    co_await s->run(abort);
  } catch (...) {
    s->running = false;
    s->abort.reset();
    s->intent = false;
    throw;
  }
  s->running = false;
  s->abort.reset();
  s->intent = false;
}

void AutoExperimentDriver::onStatus(const VpnStatus& status) {
  if (status.state != VpnState::connected && _s->intent && _s->abort) _s->abort->abort();
}

void AutoExperimentDriver::abortIfRunning() {
  if (_s->running && _s->abort) _s->abort->abort();
}

void AutoExperimentDriver::stop() {
  _s->stopped = true;
  if (_s->timer) _s->timer->cancel();
  if (_s->abort) _s->abort->abort();
}

bool AutoExperimentDriver::stopped() const noexcept { return _s->stopped; }
bool AutoExperimentDriver::holdsIntent() const noexcept { return _s->intent; }
bool AutoExperimentDriver::running() const noexcept { return _s->running; }
std::optional<ExperimentAbort> AutoExperimentDriver::currentAbort() const { return _s->abort; }

}  // namespace qb
