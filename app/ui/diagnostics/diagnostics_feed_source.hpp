#pragma once

// The core thread's side of DiagnosticsFeed, kept out of the Qt header: moc
// need not read the controller's.

#include <optional>

#include "app/connection/line_test_controller.hpp"
#include "app/ui/diagnostics/diagnostics_feed.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb::app {

class ConnectionController;

// On the core thread: the controller's history, the line test's state (when
// there is a line test), the power monitor's state and the tuning switches
// into `feed`. Publishes the present values at once; the facts are sent
// again only when they changed.
class DiagnosticsFeedSource {
 public:
  DiagnosticsFeedSource(ConnectionController& controller, LineTestController* lineTest,
                        DiagnosticsFeed& feed);
  ~DiagnosticsFeedSource() { dispose(); }
  DiagnosticsFeedSource(const DiagnosticsFeedSource&) = delete;
  DiagnosticsFeedSource& operator=(const DiagnosticsFeedSource&) = delete;

  // Stops following; on the core thread, before the controller goes.
  void dispose();

 private:
  void _sendFacts();

  ConnectionController& _controller;
  DiagnosticsFeed& _feed;
  std::optional<DiagnosticsFacts> _sentFacts;
  rt::Subscription _historySub;
  rt::Subscription _lineSub;
  rt::Subscription _powerSub;
};

}  // namespace qb::app
