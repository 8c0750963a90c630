#pragma once

// The one road from the core thread to the GUI thread: the controller's
// view states, each an immutable snapshot, delivered by a queued call to
// this object, which lives on the GUI thread and signals them there.

#include <QObject>
#include <memory>

#include "app/connection/connection_view_state.hpp"

namespace qb::app {

using ViewSnapshot = std::shared_ptr<const ConnectionViewState>;

class ViewStateBridge : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // From the core thread: hands a copy of the state to the GUI thread. Safe
  // from any thread; the signal fires on the GUI thread.
  void publish(const ConnectionViewState& state);

  // The last snapshot the GUI thread received, or null.
  const ViewSnapshot& latest() const noexcept { return _latest; }

 Q_SIGNALS:
  void viewStateChanged(const qb::app::ViewSnapshot& snapshot);

 private:
  ViewSnapshot _latest;
};

}  // namespace qb::app
