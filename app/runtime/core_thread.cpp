#include "app/runtime/core_thread.hpp"

namespace qb::app {

CoreThread::CoreThread(std::function<void(std::exception_ptr)> onError)
    : _onError(std::move(onError)), _work(_io.get_executor()) {
  _thread = std::thread([this] {
    // A task that throws ends nothing but itself: it is reported and the
    // loop goes on.
    for (;;) {
      try {
        _io.run();
        return;
      } catch (...) {
        if (_onError) _onError(std::current_exception());
      }
    }
  });
}

CoreThread::~CoreThread() {
  _io.stop();
  join();
}

void CoreThread::join() {
  if (_thread.joinable()) _thread.join();
}

}  // namespace qb::app
