/*
 * Queues each state as a shared snapshot; _latest is set before the signal, so slots calling
 * latest() see the new one.
 */
#include "app/runtime/view_state_bridge.hpp"

#include <QMetaObject>

namespace qb::app {

void ViewStateBridge::publish(const ConnectionViewState& state) {
  auto snapshot = std::make_shared<const ConnectionViewState>(state);
  QMetaObject::invokeMethod(
      this,
      [this, snapshot] {
        _latest = snapshot;
        Q_EMIT viewStateChanged(snapshot);
      },
      Qt::QueuedConnection);
}

}  // namespace qb::app
