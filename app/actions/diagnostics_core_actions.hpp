#pragma once

// The diagnostics page's actions as the app runs them: each is posted to
// the core thread, done there on the controller, the line test or the power
// monitor, and its answer handed back to the GUI thread by a queued call.

#include <QObject>
#include <functional>
#include <memory>

#include "app/runtime/core_thread.hpp"
#include "app/ui/diagnostics/diagnostics_actions.hpp"

namespace qb::app {

class ConnectionController;
class LineTestController;

class CoreDiagnosticsActions final : public DiagnosticsActions {
 public:
  // Both getters are asked on the core thread; null before the object is
  // made or after it ended (an action then does nothing, a question gets
  // the failure's answer). `gui` lives on the GUI thread and outlives the
  // core.
  CoreDiagnosticsActions(CoreThread& core, QObject& gui,
                         std::function<std::shared_ptr<ConnectionController>()> controller,
                         std::function<LineTestController*()> lineTest);

  void runLineTest() override;
  void runTestNow(std::function<void()> done) override;
  void forgetLearned(std::function<void(bool)> done) override;
  void recheckMtu() override;
  void cpuCaps(std::function<void(std::optional<AutoCpuCaps>)> done) override;
  void refreshDevicePower() override;

 private:
  CoreThread& _core;
  QObject& _gui;
  std::function<std::shared_ptr<ConnectionController>()> _controller;
  std::function<LineTestController*()> _lineTest;
};

}  // namespace qb::app
