#pragma once

// Routes the errors nobody else handles into the app log: Qt's critical
// and fatal messages, an exception that leaves an event handler, and one
// that would end the process.

#include <QApplication>

#include "app/runtime/button_keys.hpp"

namespace qb::app {

// The app's QApplication: an exception thrown by an event handler is logged
// as "UNCAUGHT" and counted as handled instead of ending the app; Enter
// presses the focused button in every window.
class QuillbarrowApplication : public QApplication {
 public:
  QuillbarrowApplication(int& argc, char** argv) : QApplication(argc, argv) {
    installEventFilter(&_buttonKeys);
  }
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  ButtonKeys _buttonKeys;
};

// The text of an error in flight ("unknown error" for one that is not a
// std::exception).
std::string errorText(std::exception_ptr error);

// Installs the Qt message handler (keeping the one before it) and the
// terminate handler, once per process, right after the log is opened.
void catchErrors();

}  // namespace qb::app
