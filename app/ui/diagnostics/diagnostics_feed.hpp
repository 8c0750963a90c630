#pragma once

// What the diagnostics page reads besides the view state and the settings,
// carried from the core thread to the GUI thread as the view state is
// (ViewStateBridge): the connection history, the line test's state, the
// device power state and two fixed switches of the connection side.
// DiagnosticsFeedSource (diagnostics_feed_source.hpp) follows them on the
// core thread; DiagnosticsFeed lives on the GUI thread and signals each new
// value there.

#include <QObject>
#include <memory>
#include <vector>

#include "app/connection/device_power_monitor.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

// app/connection/line_test_controller.hpp, kept from moc, which cannot read
// the tuning providers it includes.
struct LineTestState;
using LineTestSnapshot = std::shared_ptr<const LineTestState>;

struct DiagnosticsFacts {
  // Measurements may use the service's in-tunnel node points.
  bool nodeMeasureLive = true;
  // An in-tunnel speed test is offered while connected.
  bool inTunnelSpeedTestAvailable = true;
  DevicePowerState power;
  bool operator==(const DiagnosticsFacts&) const = default;
};

// Oldest first, as the store keeps it; never null once received.
using DiagHistory = std::shared_ptr<const std::vector<DiagnosticsEntry>>;

class DiagnosticsFeed : public QObject {
  Q_OBJECT

 public:
  explicit DiagnosticsFeed(QObject* parent = nullptr);

  // From any thread; the signals fire on the GUI thread.
  void publishHistory(std::vector<DiagnosticsEntry> history);
  void publishLineTest(const LineTestState& state);
  void publishFacts(const DiagnosticsFacts& facts);

  // The last values the GUI thread received.
  const DiagHistory& history() const noexcept { return _history; }
  // Null until the first state arrives.
  const LineTestSnapshot& lineTest() const noexcept { return _lineTest; }
  const DiagnosticsFacts& facts() const noexcept { return _facts; }

 Q_SIGNALS:
  void historyChanged(const qb::app::DiagHistory& history);
  void lineTestChanged(const qb::app::LineTestSnapshot& state);
  void factsChanged(const qb::app::DiagnosticsFacts& facts);

 private:
  DiagHistory _history;
  LineTestSnapshot _lineTest;
  DiagnosticsFacts _facts;
};

}  // namespace qb::app
