#!/usr/bin/python3
"""The desktop app in the lab, driven as a user drives it: keys with
xdotool, the tray item and its menu over D-Bus (against a watcher
stand-in), screenshots of the whole screen with ImageMagick. Runs inside
the client host's desktop (app_lab_session.sh). Argument: the app."""

import os
import subprocess
import sys
import time

import dbus

from watcher_stand_in import start_watcher_stand_in

APP = sys.argv[1]
SHOTS = os.environ["QB_LAB_SHOTS"]
BUS = dbus.SessionBus()
PROPS = "org.freedesktop.DBus.Properties"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
FAILURES = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def wait_for(fn, timeout=30.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = fn()
        except (dbus.DBusException, subprocess.SubprocessError, KeyError, IndexError):
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def run(*args, timeout=20):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def shot(name):
    path = os.path.join(SHOTS, name + ".png")
    run("import", "-window", "root", path)
    print("screenshot: " + path, flush=True)




class Tray:
    def item_name(self):
        watcher = BUS.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface=PROPS)
        names = [str(i).split("/")[0] for i in items if BUS.name_has_owner(str(i).split("/")[0])]
        return names[-1] if names else None

    def menu(self):
        name = self.item_name()
        item = BUS.get_object(name, "/StatusNotifierItem")
        path = item.Get(ITEM_IFACE, "Menu", dbus_interface=PROPS)
        return dbus.Interface(BUS.get_object(name, path), MENU_IFACE)

    def layout(self):
        _, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"))
        return [(int(c[0]), str(c[1].get("label", ""))) for c in root[2]]

    def labels(self):
        return [label for _, label in self.layout()]

    def body_color(self):
        """The shield's colour at a point of its body, left of the mark."""
        item = BUS.get_object(self.item_name(), "/StatusNotifierItem")
        pixmaps = item.Get(ITEM_IFACE, "IconPixmap", dbus_interface=PROPS)
        width, height, data = max(pixmaps, key=lambda p: p[0])
        x, y = width * 7 // 32, height * 9 // 32
        at = (y * width + x) * 4
        return tuple(int(b) for b in data[at + 1:at + 4])

    def connected(self):
        # Green when protected (amber on the way, grey when not).
        r, g, b = self.body_color()
        return abs(r - 0x2E) < 12 and abs(g - 0x9D) < 12 and abs(b - 0x5B) < 12

    def click(self, label):
        ident = next(i for i, l in self.layout() if l == label)
        self.menu().Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


def main():
    watcher = start_watcher_stand_in(BUS)
    app = subprocess.Popen([APP], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    tray = Tray()
    window = wait_for(lambda: run("xdotool", "search", "--onlyvisible", "--name", "Quillbarrow").stdout.split(), 40)
    check(bool(window), "the app's window is on the screen")
    time.sleep(1.0)
    shot("login-en")
    if window:
        run("xdotool", "windowactivate", "--sync", window[0])
        run("xdotool", "windowfocus", "--sync", window[0])
        time.sleep(0.5)
    # The window starts with no field focused: Tab to the user's field, the
    # user, Tab, the password, Enter.
    run("xdotool", "key", "Tab")
    run("xdotool", "type", "--delay", "20", os.environ["QB_LAB_USER"])
    run("xdotool", "key", "Tab")
    run("xdotool", "type", "--delay", "20", os.environ["QB_LAB_PASSWORD"])
    run("xdotool", "key", "Return")
    signed_in = wait_for(lambda: "Connect" in tray.labels(), 60)
    check(bool(signed_in), "signed in: the tray offers Connect (%s)" % (tray.labels() if tray.item_name() else "no item"))
    time.sleep(1.0)
    shot("main-disconnected-en")
    if signed_in:
        tray.click("Connect")
        connected = wait_for(tray.connected, 120)
        check(bool(connected), "connected: the tray icon reads connected (%s)" % (tray.body_color(),))
        check("Disconnect" in tray.labels(), "connected: the tray menu reads Disconnect")
        if connected:
            echo = os.environ.get("QB_LAB_ECHO")
            if echo:
                check(run("ping", "-c", "1", "-W", "5", echo).returncode == 0, "a ping through the tunnel answers")
            time.sleep(2.0)
            shot("main-connected-en")
            # The tray's click opens the popover.
            dbus.Interface(BUS.get_object(tray.item_name(), "/StatusNotifierItem"), ITEM_IFACE).Activate(
                dbus.Int32(0), dbus.Int32(0))
            time.sleep(1.5)
            shot("popover-connected-en")
            tray.click("Disconnect")
            check(bool(wait_for(lambda: "Connect" in tray.labels(), 60)), "disconnected from the tray menu")
            shot("main-after-disconnect-en")
    if tray.item_name():
        tray.click("Quit")
    try:
        code = app.wait(30)
        check(code == 0, "the app exits 0 after Quit (%s)" % code)
    except subprocess.TimeoutExpired:
        app.kill()
        check(False, "the app ended after Quit")
    watcher.terminate()
    if FAILURES:
        print((app.stderr.read() if app.stderr else "")[-20000:], flush=True)
        try:
            with open(os.path.expanduser("~/.local/state/quillbarrow/app.log"), encoding="utf-8") as f:
                print("--- the app's log\n" + f.read()[-4000:], flush=True)
        except OSError as e:
            print("no app log: %s" % e, flush=True)
    return 1 if FAILURES else 0


sys.exit(main())
