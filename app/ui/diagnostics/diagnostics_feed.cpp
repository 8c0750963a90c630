/*
 * Moves the history, the line test's state and the facts from the core thread to the GUI thread.
 * The source listens on the core thread and hands each new value to a publish method, which posts
 * a copy to the feed's own thread. There the value is stored first and signalled after, so a slot
 * that reads the getters sees the new value.
 */
#include "app/ui/diagnostics/diagnostics_feed.hpp"

#include <QMetaObject>
#include <utility>

#include "app/connection/connection_controller.hpp"
#include "app/connection/line_test_controller.hpp"
#include "app/ui/diagnostics/diagnostics_feed_source.hpp"

namespace qb::app {

// The history starts as an empty list, so a reader may dereference it before anything was
// published.
DiagnosticsFeed::DiagnosticsFeed(QObject* parent)
    : QObject(parent), _history(std::make_shared<const std::vector<DiagnosticsEntry>>()) {}

void DiagnosticsFeed::publishHistory(std::vector<DiagnosticsEntry> history) {
  auto snapshot = std::make_shared<const std::vector<DiagnosticsEntry>>(std::move(history));
  // The posted call shares one constant snapshot. With the feed as context, Qt drops calls still
  // pending when the feed is destroyed.
  QMetaObject::invokeMethod(
      this,
      [this, snapshot] {
        _history = snapshot;
        Q_EMIT historyChanged(_history);
      },
      Qt::QueuedConnection);
}

void DiagnosticsFeed::publishLineTest(const LineTestState& state) {
  auto snapshot = std::make_shared<const LineTestState>(state);
  QMetaObject::invokeMethod(
      this,
      [this, snapshot] {
        _lineTest = snapshot;
        Q_EMIT lineTestChanged(_lineTest);
      },
      Qt::QueuedConnection);
}

void DiagnosticsFeed::publishFacts(const DiagnosticsFacts& facts) {
  // The facts are captured by value because the caller's object may be gone when the call runs.
  QMetaObject::invokeMethod(
      this,
      [this, facts] {
        _facts = facts;
        Q_EMIT factsChanged(_facts);
      },
      Qt::QueuedConnection);
}

DiagnosticsFeedSource::DiagnosticsFeedSource(ConnectionController& controller, LineTestController* lineTest,
                                             DiagnosticsFeed& feed)
    : _controller(controller), _feed(feed) {
  const auto& deps = controller.deps();
  if (deps.diagnostics) {
    _historySub = deps.diagnostics->observable().listen(
        [this](const std::vector<DiagnosticsEntry>&, const std::vector<DiagnosticsEntry>& next) {
          _feed.publishHistory(next);
        });
    _feed.publishHistory(deps.diagnostics->state());
  }
  if (lineTest) {
    _lineSub = lineTest->observable().listen(
        [this](const LineTestState&, const LineTestState& next) { _feed.publishLineTest(next); });
    _feed.publishLineTest(lineTest->state());
  }
  if (deps.devicePower)
    _powerSub = deps.devicePower->observable().listen(
        [this](const DevicePowerState&, const DevicePowerState&) { _sendFacts(); });
  // Sends the first power state too, and the two switches when there is no power monitor.
  _sendFacts();
}

// The listeners capture `this`, so they must end before the object does. The destructor calls this
// again after an explicit call.
void DiagnosticsFeedSource::dispose() {
  _historySub.cancel();
  _lineSub.cancel();
  _powerSub.cancel();
}

void DiagnosticsFeedSource::_sendFacts() {
  const auto& deps = _controller.deps();
  DiagnosticsFacts facts;
  facts.nodeMeasureLive = deps.tuning.nodeMeasureLive;
  facts.inTunnelSpeedTestAvailable = deps.tuning.inTunnelSpeedTestAvailable;
  if (deps.devicePower) facts.power = deps.devicePower->state();
  // `_sentFacts` is empty at first, so the first call gets through; later a power change that
  // leaves the facts equal is dropped.
  if (_sentFacts == facts) return;
  _sentFacts = facts;
  _feed.publishFacts(facts);
}

}  // namespace qb::app
