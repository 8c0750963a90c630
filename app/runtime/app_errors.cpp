/*
 * Sends errors that nothing else caught to the app log. catchErrors puts in the two process-wide
 * hooks, while notify stops an event handler's exception before it unwinds into Qt's event loop;
 * both exception paths get their wording from errorText.
 */
#include "app/runtime/app_errors.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "app/log/app_log_file.hpp"

namespace qb::app {

namespace {

QtMessageHandler gPreviousHandler = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::string where;
    if (context.file) where = std::string(context.file) + ":" + std::to_string(context.line);
    if (context.function) where += std::string(where.empty() ? "" : " ") + context.function;
    // Logged before the earlier handler gets the message, because after a fatal one Qt ends the
    // process.
    appLog().writeError("QT ERROR", message.toStdString(), where);
  }
  if (gPreviousHandler) gPreviousHandler(type, context, message);
}

[[noreturn]] void onTerminate() {
  // The pointer is null when terminate was called with no exception in flight; then nothing is
  // logged and the process just aborts.
  if (auto error = std::current_exception()) appLog().writeError("UNCAUGHT", errorText(error), "");
  std::abort();
}

}  // namespace

std::string errorText(std::exception_ptr error) {
  try {
    // The error must not be null, as rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool QuillbarrowApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    appLog().writeError("UNCAUGHT", errorText(std::current_exception()), "");
    return false;
  }
}

void catchErrors() {
  // Once per process: a second install would keep itself as the handler
  // before it and call itself for ever.
  static std::once_flag once;
  std::call_once(once, [] {
    gPreviousHandler = qInstallMessageHandler(onQtMessage);
    std::set_terminate(onTerminate);
  });
}

}  // namespace qb::app
