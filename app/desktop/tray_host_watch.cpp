/*
 * Reports when a tray host can be used and when it goes. The bus tells of owner changes of the
 * watcher's name; a new owner starts a round of questions, since the watcher may be up before a
 * host has registered with it. Replies arrive asynchronously, so a generation number ties each one
 * to the owner it was asked of.
 */
#include "app/desktop/tray_host_watch.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

namespace qb::app {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class TrayHostWatch : public QObject {
 public:
  TrayHostWatch(const QDBusConnection& bus, std::function<void(bool)> changed)
      : _bus(bus),
        _changed(std::move(changed)),
        _names(QString::fromLatin1(kWatcherName), bus, QDBusServiceWatcher::WatchForOwnerChange) {
    _retry.setSingleShot(true);
    connect(&_retry, &QTimer::timeout, this, [this] { _ask(); });
    connect(&_names, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
              // When the name passes straight from one owner to another both branches run: first
              // the loss is reported, then the new owner is asked.
              if (!oldOwner.isEmpty()) _gone();
              if (!newOwner.isEmpty()) {
                _tries = 0;
                ++_generation;
                _ask();
              }
            });
    // A watcher there already: one question, so that its going is seen.
    _tries = kTrayHostAskTries - 1;
    _ask();
  }

 private:
  void _gone() {
    // Makes replies still on their way stale, so a late yes from the old owner cannot report a
    // host after this loss.
    ++_generation;
    _retry.stop();
    _present = false;
    _changed(false);
  }

  // Asks the watcher whether a host registered; a no or no answer asks
  // again a little later, a bounded number of times.
  void _ask() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kWatcherName), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QString::fromLatin1(kWatcherName) << QStringLiteral("IsStatusNotifierHostRegistered");
    // A call unanswered after 2000 ms finishes with an error, which counts as a no; the parent
    // ends the pending call with the watch.
    auto* pending = new QDBusPendingCallWatcher(_bus.asyncCall(call, 2000), this);
    const int generation = _generation;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, generation] {
      pending->deleteLater();
      // Drops a reply from an earlier owner, and a second yes once the host was reported.
      if (generation != _generation || _present) return;
      const QDBusPendingReply<QDBusVariant> reply = *pending;
      if (reply.isValid() && reply.value().variant().toBool()) {
        _present = true;
        _changed(true);
        return;
      }
      // Counts this failed try; the single-shot timer asks again until the limit is reached, and a
      // new owner sets the count back to zero.
      if (++_tries < kTrayHostAskTries) _retry.start(kTrayHostAskEveryMs);
    });
  }

  QDBusConnection _bus;
  std::function<void(bool)> _changed;
  QDBusServiceWatcher _names;
  QTimer _retry;
  bool _present = false;
  int _tries = 0;
  int _generation = 0;
};

}  // namespace

// Destroying the returned object ends the watch: its timer, name watcher and pending calls go with
// it, so `changed` does not run afterwards.
std::unique_ptr<QObject> watchTrayHost(const QDBusConnection& bus, std::function<void(bool)> changed) {
  return std::make_unique<TrayHostWatch>(bus, std::move(changed));
}

}  // namespace qb::app
