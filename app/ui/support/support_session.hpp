#pragma once

// One opening of the support page as the page sees the upload flow: the
// controller lives on the core thread for exactly as long as this object
// does, its states arrive on the GUI thread, and the page's actions are
// posted to it. Plain C++, so that the page model is tested without a core
// thread.

#include <functional>
#include <memory>
#include <string>

namespace qb {
// qb_core/support/support_upload_controller.hpp; not included here, so
// that moc never reads the core's headers.
struct SupportUploadState;
}  // namespace qb

namespace qb::app {

class SupportSession {
 public:
  // Disposes the controller on the core thread: a running step stops at
  // its next check and an upload in flight is cancelled.
  virtual ~SupportSession() = default;

  // Language "en" or "ro"; the note exactly as typed.
  virtual void send(std::string language, std::string note) = 0;
  virtual void retry() = 0;
  virtual void cancel() = 0;
  virtual void discardPending() = 0;
};

// Each state of the session's controller, on the GUI thread, in order; the
// first is the surveying state it starts in.
using SupportStateSink = std::function<void(SupportUploadState state)>;

// Makes a fresh controller (so every opening surveys anew). The sink is
// only called while the session lives.
using SupportSessionOpener = std::function<std::unique_ptr<SupportSession>(SupportStateSink sink)>;

}  // namespace qb::app
