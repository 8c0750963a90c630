#pragma once

// Follows the tray host on the session bus after the start: a
// status-notifier watcher that comes (the panel at log-in, or back after a
// restart) or goes. The toolkit decides once, at its first tray icon,
// whether the tray is the D-Bus one, by asking the watcher whether a host
// is registered; so a watcher counts as come only once it says so.

#include <QObject>
#include <functional>
#include <memory>

class QDBusConnection;

namespace qb::app {

// How long a watcher that came is asked whether a host is registered, and
// how often.
inline constexpr int kTrayHostAskTries = 25;
inline constexpr int kTrayHostAskEveryMs = 80;

// `changed` runs on the calling (GUI) thread with true when a watcher with a
// registered host is on the bus and with false when its name goes (a
// watcher replaced by another gives false, then true once it has a host;
// false may come when nothing was there).
// The watch lasts as long as the returned object.
std::unique_ptr<QObject> watchTrayHost(const QDBusConnection& bus, std::function<void(bool)> changed);

}  // namespace qb::app
