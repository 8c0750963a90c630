#pragma once

// The shell channel on the session bus: the first start of the app owns a
// unique name and answers "reopen" (show the main window) and
// "hiddenToTray"; a second start finds the name taken, sends "reopen" to the
// running app and ends. Only callers of this user are heard.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <functional>
#include <string_view>

namespace qb::app {

inline constexpr char kAppBusName[] = "net.quillbarrow.App";
inline constexpr char kShellObjectPath[] = "/net/quillbarrow/shell";
inline constexpr char kShellInterface[] = "net.quillbarrow.shell";

class ShellChannel : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "net.quillbarrow.shell")

 public:
  using Handler = std::function<void(std::string_view method)>;
  explicit ShellChannel(QDBusConnection bus);
  ~ShellChannel() override;

  // Owns the name and serves the channel; false when another process owns
  // the name already (or there is no session bus).
  bool claim();
  // Calls before a handler is set are dropped: nothing can show yet.
  void setHandler(Handler handler) { _handler = std::move(handler); }

 public Q_SLOTS:
  void reopen();
  void hiddenToTray();

 private:
  void _call(std::string_view method);

  QDBusConnection _bus;
  Handler _handler;
  bool _claimed = false;
};

// Tells the app that owns the name to show its main window; false when no
// app answered within `timeoutMs`.
bool sendReopen(QDBusConnection bus, int timeoutMs = 2000);

}  // namespace qb::app
