/*
 * Wraps a URI handler in two callables that take a plain string. They differ in failure: the
 * opener turns an exception into false, the launcher lets it through.
 */
#include "app/runtime/uri_openers.hpp"

#include <QDesktopServices>
#include <utility>

namespace qb::app {

namespace {

UriHandler orDesktop(UriHandler handler) {
  if (handler) return handler;
  return [](const QUrl& uri) { return QDesktopServices::openUrl(uri); };
}

// Strict mode doesn't repair a malformed string: the handler then gets an invalid QUrl.
QUrl toUrl(const std::string& uri) { return QUrl(QString::fromStdString(uri), QUrl::StrictMode); }

}  // namespace

UriOpener makeUriOpener(UriHandler handler) {
  return [handler = orDesktop(std::move(handler))](const std::string& uri) {
    try {
      return handler(toUrl(uri));
    } catch (...) {
      return false;
    }
  };
}

UrlLauncher makeUrlLauncher(UriHandler handler) {
  return [handler = orDesktop(std::move(handler))](const std::string& uri) { (void)handler(toUrl(uri)); };
}

}  // namespace qb::app
