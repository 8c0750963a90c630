"""A StatusNotifierWatcher stand-in on the session bus (python3-dbusmock)
that registers a host and lists the items that register, in the order they
came, for the desktop drivers to find the app's tray item."""

import subprocess

import dbus
import dbusmock

WATCHER = "org.kde.StatusNotifierWatcher"


def start_watcher_stand_in(bus):
    server = dbusmock.DBusTestCase.spawn_server(WATCHER, "/StatusNotifierWatcher", WATCHER, system_bus=False,
                                                stdout=subprocess.DEVNULL)
    mock = dbus.Interface(bus.get_object(WATCHER, "/StatusNotifierWatcher"), dbusmock.MOCK_IFACE)
    mock.AddProperties(WATCHER, {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                                 "RegisteredStatusNotifierItems": dbus.Array([], signature="s")})
    mock.AddMethod(WATCHER, "RegisterStatusNotifierItem", "s", "",
                   "w = 'org.kde.StatusNotifierWatcher'\n"
                   "items = list(self.Get(w, 'RegisteredStatusNotifierItems')) + [args[0]]\n"
                   "self.UpdateProperties(w, {'RegisteredStatusNotifierItems': dbus.Array(items, signature='s')})")
    mock.AddMethod(WATCHER, "RegisterStatusNotifierHost", "s", "", "")
    return server
