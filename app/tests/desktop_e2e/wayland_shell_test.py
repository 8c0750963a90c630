#!/usr/bin/python3
"""The desktop shell under Wayland (weston, headless backend): the window
shows, the no-tray fallback, the tray popover opened and closed from the
tray item, and the app's own start passing its display check while the
compositor runs and refusing once it is gone. The compositor places the
windows. Every wait polls a condition up to a deadline. Arguments: the
stand, the app, the runtime folder."""

import os
import signal
import subprocess
import sys
import time

import dbus

from bus_checks import FAILURES, check, wait_for
from watcher_stand_in import start_watcher_stand_in

STAND, APP, RUNTIME = sys.argv[1:4]
BUS = dbus.SessionBus()
SOCKET = "wayland-qb-%d" % os.getpid()
PROPS = "org.freedesktop.DBus.Properties"
NO_DISPLAY = "quillbarrow-app needs a graphical session: no display found"


def env_for(home):
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config",
               XDG_DATA_HOME=home + "/data", LANG="en_US.UTF-8", LC_ALL="", XDG_RUNTIME_DIR=RUNTIME,
               WAYLAND_DISPLAY=SOCKET, QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland")
    env.pop("DISPLAY", None)
    return env


def app_log(home):
    try:
        with open(home + "/state/quillbarrow/app.log", encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


class Stand:
    def __init__(self, home, args=()):
        self.home = home
        env = env_for(home)
        env["QB_STAND_LOGGED_IN"] = "1"
        self.proc = subprocess.Popen([STAND] + list(args), env=env, stdout=subprocess.DEVNULL)
        check(wait_for(lambda: BUS.name_has_owner("net.quillbarrow.TestStand"), 20), "the stand is on the bus")
        self.stand = dbus.Interface(BUS.get_object("net.quillbarrow.TestStand", "/stand"),
                                    "net.quillbarrow.TestStand")

    def shown(self):
        window, popover = self.stand.Shown()
        return bool(window), bool(popover)

    def item(self):
        if not BUS.name_has_owner("org.kde.StatusNotifierWatcher"):
            return None
        watcher = BUS.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface=PROPS)
        return str(items[-1]).split("/")[0] if items else None

    def activate(self):
        item = BUS.get_object(self.item(), "/StatusNotifierItem")
        dbus.Interface(item, "org.kde.StatusNotifierItem").Activate(dbus.Int32(0), dbus.Int32(0))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        wait_for(lambda: not BUS.name_has_owner("net.quillbarrow.TestStand"), 10)


def trayless(home):
    stand = Stand(home, ["--background"])
    try:
        check(wait_for(lambda: "desktop shell: tray unavailable" in app_log(home), 15), "wayland: no tray host")
        check(wait_for(lambda: stand.shown()[0], 20), "wayland: without a tray the window shows (after the grace)")
        check("desktop shell: no tray, window shown" in app_log(home), "wayland: the fallback is logged")
    finally:
        stand.stop()


def with_tray(home):
    watcher = start_watcher_stand_in(BUS)
    stand = Stand(home)
    try:
        check(wait_for(lambda: stand.shown()[0], 20), "wayland: the window shows")
        check(wait_for(stand.item, 15), "wayland: the tray item is on the bus")
        stand.activate()
        check(wait_for(lambda: stand.shown()[1], 15), "wayland: the tray opens the popover")
        check(str(stand.stand.Mode()) == "popover", "wayland: the mode is popover")
        check(wait_for(lambda: not stand.shown()[0], 10), "wayland: the main window waits hidden")
        time.sleep(0.4)  # past the focus-loss gap of the shell's tray click
        stand.activate()
        check(wait_for(lambda: not stand.shown()[1], 10), "wayland: a second click hides the popover")
    finally:
        stand.stop()
        watcher.terminate()
        watcher.wait()


def app_start(home, weston):
    """The app itself: past its display check while the compositor runs,
    refused with its own line once it is gone."""
    env = env_for(home)
    proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    started = wait_for(lambda: "app start 6.2.2 (102)" in app_log(home) or proc.poll() is not None, 30)
    check(started and proc.poll() is None, "wayland: the app starts under the compositor")
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    check(proc.returncode == 0, "wayland: the app ends with 0 on SIGTERM (%s)" % proc.returncode)
    weston.terminate()
    weston.wait()
    gone = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
    check(gone.returncode == 1 and gone.stderr.strip() == NO_DISPLAY,
          "wayland: with the compositor gone, the app's line and exit 1 (%s, %r)" % (gone.returncode, gone.stderr))


def main():
    log = open(RUNTIME + "/weston.log", "w", encoding="utf-8")
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=" + SOCKET, "--width=1280",
                               "--height=800", "--idle-time=0"], stdout=log, stderr=log,
                              env=dict(os.environ, XDG_RUNTIME_DIR=RUNTIME))
    try:
        if not check(wait_for(lambda: os.path.exists(os.path.join(RUNTIME, SOCKET)), 20), "weston is up"):
            with open(RUNTIME + "/weston.log", encoding="utf-8") as f:
                print(f.read(), flush=True)
            return 1
        trayless(RUNTIME + "/home1")
        with_tray(RUNTIME + "/home2")
        app_start(RUNTIME + "/home3", weston)
    finally:
        if weston.poll() is None:
            weston.terminate()
            weston.wait()
        log.close()
    print("%d failure(s)" % len(FAILURES), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
