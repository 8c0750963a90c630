#include "app/actions/diagnostics_core_actions.hpp"

#include <QMetaObject>
#include <exception>
#include <string>
#include <utility>

#include "app/connection/connection_controller.hpp"
#include "app/connection/engine_cpu_caps.hpp"
#include "app/connection/line_test_controller.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Runs `done(args...)` on the GUI thread.
template <class... T>
void diagDeliver(QObject& gui, std::function<void(T...)> done, T... values) {
  QMetaObject::invokeMethod(
      &gui, [done = std::move(done), values...]() mutable { done(std::move(values)...); },
      Qt::QueuedConnection);
}

}  // namespace

CoreDiagnosticsActions::CoreDiagnosticsActions(
    CoreThread& core, QObject& gui, std::function<std::shared_ptr<ConnectionController>()> controller,
    std::function<LineTestController*()> lineTest)
    : _core(core), _gui(gui), _controller(std::move(controller)), _lineTest(std::move(lineTest)) {}

void CoreDiagnosticsActions::runLineTest() {
  _core.post([this] {
    LineTestController* lineTest = _lineTest ? _lineTest() : nullptr;
    if (!lineTest) return;
    // A failure of the run is the app log's (the spawn reports it). The
    // line test lives on this thread until the shut-down, which ends a run.
    rt::spawn(_core.executor(), [lineTest]() -> asio::awaitable<void> { co_await lineTest->run(); });
  });
}

void CoreDiagnosticsActions::runTestNow(std::function<void()> done) {
  _core.post([this, done = std::move(done)]() mutable {
    auto controller = _controller();
    if (!controller) return diagDeliver(_gui, std::move(done));
    rt::spawn(_core.executor(),
              [controller, gui = &_gui, done = std::move(done)]() mutable -> asio::awaitable<void> {
                std::exception_ptr failure;
                try {
                  co_await controller->runTestNow();
                } catch (...) {
                  failure = std::current_exception();
                }
                diagDeliver(*gui, std::move(done));
                if (failure) std::rethrow_exception(failure);
              });
  });
}

void CoreDiagnosticsActions::forgetLearned(std::function<void(bool)> done) {
  _core.post([this, done = std::move(done)]() mutable {
    auto controller = _controller();
    if (!controller) return diagDeliver(_gui, std::move(done), false);
    rt::spawn(_core.executor(),
              [controller, gui = &_gui, done = std::move(done)]() mutable -> asio::awaitable<void> {
                std::exception_ptr failure;
                try {
                  co_await controller->forgetLearned();
                } catch (...) {
                  failure = std::current_exception();
                }
                diagDeliver(*gui, std::move(done), !failure);
                // The app log's handling of uncaught errors reports it.
                if (failure) std::rethrow_exception(failure);
              });
  });
}

void CoreDiagnosticsActions::recheckMtu() {
  _core.post([this] {
    auto controller = _controller();
    if (!controller) return;
    rt::spawn(_core.executor(),
              [controller]() -> asio::awaitable<void> { (void)co_await controller->recheckMtu(); });
  });
}

void CoreDiagnosticsActions::cpuCaps(std::function<void(std::optional<AutoCpuCaps>)> done) {
  _core.post([this, done = std::move(done)]() mutable {
    auto controller = _controller();
    auto link = controller ? controller->deps().hostLink : nullptr;
    if (!link) return diagDeliver(_gui, std::move(done), std::optional<AutoCpuCaps>());
    rt::spawn(_core.executor(),
              [controller, link, gui = &_gui, done = std::move(done)]() mutable -> asio::awaitable<void> {
                std::optional<AutoCpuCaps> caps;
                try {
                  caps = co_await engineCpuCaps(link.get());
                } catch (...) {
                  // Unknown capabilities read as "not read right now".
                }
                diagDeliver(*gui, std::move(done), std::move(caps));
              });
  });
}

void CoreDiagnosticsActions::refreshDevicePower() {
  _core.post([this] {
    auto controller = _controller();
    auto monitor = controller ? controller->deps().devicePower : nullptr;
    if (!monitor) return;
    rt::spawn(_core.executor(), [controller, monitor]() -> asio::awaitable<void> {
      co_await refreshDevicePowerForCard(*monitor);
    });
  });
}

}  // namespace qb::app
