#pragma once

// What the engine tells the session-end log that its status stream cannot:
// why it lost a running tunnel, how a run ended, and the backoff it is about
// to wait before a reconnect. The engine calls these before it publishes the
// status they explain.

#include <chrono>
#include <string_view>

namespace qb::helper {

class SessionEndNotes {
 public:
  virtual ~SessionEndNotes() = default;

  // The engine lost a running session; `lossText` is what it logs after
  // "tunnel lost: ".
  virtual void noteLoss(std::string_view lossText) = 0;
  // A session run ended; called before its last status.
  virtual void noteRunEnd(bool stoppedOnRequest, bool serviceStopping) = 0;
  // The wait before the next reconnect try; called before the reconnecting
  // status.
  virtual void noteNextDelay(std::chrono::milliseconds delay) = 0;
};

}  // namespace qb::helper
