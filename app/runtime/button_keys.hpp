#pragma once

// The keyboard's press of a button: Enter and the keypad's Enter press the
// focused button as Space does. Qt leaves Enter to a dialog's default
// button, and the app's pages and overlays are no QDialogs, so without this
// Enter on a focused button would do nothing.

#include <QObject>

namespace qb::app {

class ButtonKeys : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Installed on the application: sees each key press before its widget.
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace qb::app
