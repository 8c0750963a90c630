#pragma once

// The app-level URI openers the screens read from the container: both hand
// a URI to the desktop's default handler (QDesktopServices) on the GUI
// thread. The opener answers whether it was opened, a failure counting as
// false; the launcher ignores the handler's answer and lets a failure reach
// its caller.

#include <QUrl>
#include <functional>
#include <string>

namespace qb::app {

using UriHandler = std::function<bool(const QUrl& uri)>;
using UriOpener = std::function<bool(const std::string& uri)>;
using UrlLauncher = std::function<void(const std::string& uri)>;

// Both over `handler`; the desktop's default one when it is empty.
UriOpener makeUriOpener(UriHandler handler = {});
UrlLauncher makeUrlLauncher(UriHandler handler = {});

}  // namespace qb::app
