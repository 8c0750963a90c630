#pragma once

// The support upload page: the form (what a package holds and why, the
// note, the consent tick, Send), the progress of a send, the sent
// reference with Copy, and a package kept from an earlier attempt. It only
// shows the upload controller's state and forwards the user's actions;
// every control's objectName is its element key.
//
// Opening it from another page (the diagnostics page's "Send diagnostics to
// support"): take the `SupportPageSource` the app hands that page, build
//   auto* page = new SupportUploadPage(source, language);
// push it as a full page, pop it on `leaveRequested`, and ask
// `requestBack()` before a back gesture or key pops it. The controller is
// made by the constructor and disposed with the page. "Reference copied"
// goes to the snack bar of the page's window.

#include <QWidget>
#include <memory>
#include <string>

#include "app/runtime/uri_openers.hpp"
#include "app/ui/support/support_session.hpp"

namespace qb::app {

class SupportUploadModel;
struct SupportStepRow;
class ViewStateBridge;

// What the app has for the page, made once at start-up.
struct SupportPageSource {
  // Makes the page's controller on the core thread; empty: the page stays
  // in its first state (tests of the drawing only).
  SupportSessionOpener open;
  // The view states, for the account's note limit; null: 1000.
  ViewStateBridge* views = nullptr;
  // Opens the privacy policy; empty: the link does nothing.
  UrlLauncher launcher;
};

class SupportUploadPage : public QWidget {
  Q_OBJECT

 public:
  SupportUploadPage(SupportPageSource source, std::string language, QWidget* parent = nullptr);
  ~SupportUploadPage() override;

  void setLanguage(const std::string& language);
  // A back gesture or key: true when the page may be left; false while a
  // package is being made or sent, which cancels that step instead.
  bool requestBack();

  SupportUploadModel& model() noexcept { return *_model; }

 Q_SIGNALS:
  // Close or Done: the page wants to be popped.
  void leaveRequested();

 private:
  struct Parts;
  void _build();
  void _buildForm();
  void _buildProgress();
  void _buildSent();
  void _buildUnsent();
  void _connect();
  void _restyle();
  void _retranslate();
  void _render();
  void _renderForm();
  void _renderProgress();
  QWidget* _stepRow(const SupportStepRow& step);
  void _renderSent();
  void _renderUnsent();
  void _noteEdited();
  void _copy();

  std::string _language;
  SupportPageSource _source;
  std::unique_ptr<SupportUploadModel> _model;
  std::unique_ptr<Parts> _parts;
};

}  // namespace qb::app
