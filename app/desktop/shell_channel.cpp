#include "app/desktop/shell_channel.hpp"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace qb::app {

ShellChannel::ShellChannel(QDBusConnection bus) : _bus(std::move(bus)) {}

ShellChannel::~ShellChannel() {
  if (!_claimed) return;
  _bus.unregisterObject(QString::fromLatin1(kShellObjectPath));
  _bus.unregisterService(QString::fromLatin1(kAppBusName));
}

bool ShellChannel::claim() {
  if (!_bus.isConnected()) return false;
  if (!_bus.registerObject(QString::fromLatin1(kShellObjectPath), this, QDBusConnection::ExportAllSlots))
    return false;
  // No queueing and no replacing: a second start must learn at once that
  // the name is taken.
  auto reply = _bus.interface()->registerService(QString::fromLatin1(kAppBusName),
                                                 QDBusConnectionInterface::DontQueueService,
                                                 QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    _bus.unregisterObject(QString::fromLatin1(kShellObjectPath));
    return false;
  }
  _claimed = true;
  return true;
}

void ShellChannel::reopen() { _call("reopen"); }
void ShellChannel::hiddenToTray() { _call("hiddenToTray"); }

void ShellChannel::_call(std::string_view method) {
  // A session bus may be shared more widely than its user; only our own
  // user's processes may drive the window.
  if (calledFromDBus()) {
    auto uid = _bus.interface()->serviceUid(message().service());
    if (!uid.isValid() || uid.value() != ::getuid()) return;
  }
  if (_handler) _handler(method);
}

bool sendReopen(QDBusConnection bus, int timeoutMs) {
  if (!bus.isConnected()) return false;
  auto call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kAppBusName), QString::fromLatin1(kShellObjectPath),
                                     QString::fromLatin1(kShellInterface), QStringLiteral("reopen"));
  QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace qb::app
