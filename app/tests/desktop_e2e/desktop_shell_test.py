#!/usr/bin/python3
"""The desktop shell driven as a desktop drives it: the tray item and its
menu over D-Bus (StatusNotifierItem and dbusmenu, against a watcher
stand-in), the windows over X (map and unmap seen by x_map_watch, the task
bar read from _NET_CLIENT_LIST). Every wait polls a condition up to a
deadline. Prints the popover's open time beside the main window's restore
from the tray. Arguments: the stand, the watcher, a scratch folder."""

import glob
import re
import os
import statistics
import subprocess
import sys
import threading
import time

import dbus

from bus_checks import FAILURES, check, wait_for
from watcher_stand_in import start_watcher_stand_in

STAND, WATCH, SCRATCH = sys.argv[1:4]
BUS = dbus.SessionBus()
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
BUS_DAEMON = dbus.Interface(BUS.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")


def now_ms():
    return time.monotonic() * 1000.0


def x_tool(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=10).stdout


class Watcher:
    """Map and unmap of the app's windows as the X server reports them."""

    def __init__(self, windows):
        self.events = []
        self.state = {}
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([WATCH] + [str(w) for w in windows], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: len(self.state) == len(windows), 10)

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            with self.lock:
                if parts[0] == "state":
                    self.state[int(parts[1])] = parts[2] == "map"
                elif parts[0] in ("map", "unmap"):
                    self.state[int(parts[1])] = parts[0] == "map"
                    self.events.append((parts[0], int(parts[1]), float(parts[2])))

    def mapped(self, window):
        with self.lock:
            return self.state.get(window, False)

    def first_after(self, kind, window, since_ms, timeout=10):
        def seen():
            with self.lock:
                return next((at for k, w, at in self.events if k == kind and w == window and at >= since_ms), None)

        return wait_for(seen, timeout, 0.002)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class App:
    """One run of the stand with its own home, log and bus names."""

    def __init__(self, home, logged_in=True, extra_env=None, args=()):
        self.home = home
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config",
                   XDG_DATA_HOME=home + "/data", LANG="en_US.UTF-8", LC_ALL="")
        if logged_in:
            env["QB_STAND_LOGGED_IN"] = "1"
        env.update(extra_env or {})
        self.env = env
        self.proc = subprocess.Popen([STAND] + list(args), env=env, stdout=subprocess.PIPE, text=True)
        check(wait_for(lambda: BUS.name_has_owner("net.quillbarrow.TestStand"), 20), "the app is on the bus")
        self.stand = dbus.Interface(BUS.get_object("net.quillbarrow.TestStand", "/stand"),
                                    "net.quillbarrow.TestStand")
        self.main, self.popover = [int(w) for w in wait_for(self._windows, 20)]

    def _windows(self):
        ids = self.stand.Windows()
        return ids if len(ids) == 2 else None

    def log(self):
        try:
            with open(self.home + "/state/quillbarrow/app.log", encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def item_name(self):
        """The service of this run's item, as it registered with the watcher."""
        if not BUS.name_has_owner("org.kde.StatusNotifierWatcher"):
            return None
        watcher = BUS.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface=PROPS)
        pid = self.proc.pid
        for item in reversed([str(i).split("/")[0] for i in items]):
            try:
                if BUS.name_has_owner(item) and int(BUS_DAEMON.GetConnectionUnixProcessID(item)) == pid:
                    return item
            except dbus.DBusException:
                pass
        return None

    def item(self):
        return BUS.get_object(self.item_name(), "/StatusNotifierItem")

    def icon(self):
        pixmaps = self.item().Get(ITEM_IFACE, "IconPixmap", dbus_interface=PROPS)
        width, height, data = max(pixmaps, key=lambda p: p[0])
        at = ((height // 2) * width + width // 2) * 4
        return tuple(int(b) for b in data[at:at + 4])

    def menu(self):
        path = self.item().Get(ITEM_IFACE, "Menu", dbus_interface=PROPS)
        return dbus.Interface(BUS.get_object(self.item_name(), path), MENU_IFACE)

    def layout(self):
        """The menu as (id, label, enabled, checked or None, children)."""

        def entry(node):
            ident, props, children = node
            if props.get("type") == "separator":
                return (int(ident), "---", False, None, [])
            checked = int(props["toggle-state"]) == 1 if "toggle-type" in props else None
            return (int(ident), str(props.get("label", "")), bool(props.get("enabled", True)), checked,
                    [entry(c) for c in children])

        _, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"))
        return [entry(c) for c in root[2]]

    def labels(self):
        return [e[1] for e in self.layout()]

    def entry(self, label):
        for e in self.layout():
            if e[1] == label:
                return e
            for c in e[4]:
                if c[1] == label:
                    return c
        return None

    def click(self, label=None, ident=None):
        if ident is None:
            ident = self.entry(label)[0]
        self.menu().Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def activate(self):
        dbus.Interface(self.item(), ITEM_IFACE).Activate(dbus.Int32(0), dbus.Int32(0))

    def exited(self, timeout):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def client_list():
    text = x_tool("xprop", "-root", "_NET_CLIENT_LIST")
    return {int(w, 16) for w in text.split("#", 1)[-1].replace(",", " ").split() if w.startswith("0x")}


def geometry(window):
    text = x_tool("xwininfo", "-id", str(window))
    values = {}
    for line in text.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
    return int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"])


def work_area():
    left, top, width, height = [int(v) for v in x_tool("xprop", "-root", "_NET_WORKAREA").split("=")[1].split(",")[:4]]
    screen = x_tool("xwininfo", "-root")
    sw = int(next(l for l in screen.splitlines() if "Width:" in l).split(":")[1])
    sh = int(next(l for l in screen.splitlines() if "Height:" in l).split(":")[1])
    return left, top, left + width, top + height, sw, sh


def corner():
    """Where the popover goes without icon bounds: the work area's right
    corner, 8 in, at the bottom above a bottom panel (a bottom gap wider
    than the top one and than a scale's rounding), else at the top."""
    left, top, right, bottom, _, sh = work_area()
    x = max(left + 8, right - 360 - 8)
    y = max(top + 8, bottom - 560 - 8) if sh - bottom > max(top, 2) else top + 8
    return x, y




def focus_elsewhere():
    other = subprocess.Popen(["xmessage", "-geometry", "+40+40", "elsewhere"])
    ids = wait_for(lambda: x_tool("xdotool", "search", "--onlyvisible", "--class", "xmessage").split(), 10)
    for w in ids or []:
        x_tool("xdotool", "windowactivate", w)
    return other


def tray_and_menu(app):
    english = ["Open Quillbarrow VPN", "Quick panel", "---", "Connect", "Server", "---", "Quit"]
    check(wait_for(lambda: app.labels() == english, 20) is not None and app.labels() == english,
          "the menu signed in, in English: %s" % app.labels())
    disconnected = app.icon()
    # While disconnected, so that no reconnect to the new server follows.
    app.click("Romania 2")
    check(wait_for(lambda: app.entry("Romania 2")[3] is True and app.entry("Automatic (best available)")[3] is False,
                   10), "a server entry's Event checks it")
    app.stand.EngineStatus("connected")
    check(wait_for(lambda: app.entry("Disconnect"), 10) is not None, "the toggle reads Disconnect when connected")
    connected = app.icon()
    check(connected != disconnected, "the icon follows the connected state")
    app.stand.EngineStatus("connecting")
    check(wait_for(lambda: app.icon() not in (connected, disconnected), 10), "the icon shows connecting")
    app.stand.EngineStatus("connected")
    check(wait_for(lambda: app.icon() == connected, 10), "the icon is back to connected")
    app.stand.SetLanguage("ro")
    romanian = ["Deschide Quillbarrow VPN", "Panou rapid", "---", "Deconectează", "Server", "---", "Ieșire"]
    check(wait_for(lambda: app.labels() == romanian, 10), "the menu follows the language: %s" % app.labels())
    servers = [c[1] for c in app.entry("Server")[4]]
    check(servers == ["Automat (cea mai bună variantă)", "Romania 1", "Romania 2"], "server names stay: %s" % servers)
    check(app.icon() == connected, "a language change keeps the icon")
    app.stand.SetLanguage("en")
    check(wait_for(lambda: app.labels()[0] == "Open Quillbarrow VPN", 10), "back to English")
    before = app.stand.Counts()
    app.click(ident=987654)  # no such entry
    app.click(ident=app.entry("Server")[0])  # the submenu itself does nothing
    time.sleep(0.3)
    check(app.stand.Counts() == before and app.labels()[0] == "Open Quillbarrow VPN",
          "unknown ids and the submenu's own Event change nothing")
    app.click("Disconnect")
    check(wait_for(lambda: app.entry("Connect"), 10) is not None and app.icon() == disconnected,
          "the toggle's Event disconnects and the icon follows")
    check(int(app.stand.Counts()[0]) == int(before[0]) + 1, "one disconnect reached the engine")


def popover(app, watcher):
    app.activate()
    check(wait_for(lambda: watcher.mapped(app.popover), 10), "Activate opens the popover")
    check(wait_for(lambda: not watcher.mapped(app.main), 10), "the main window waits hidden")
    check(wait_for(lambda: geometry(app.popover) == corner(), 5), "the popover sits in the work area's corner: %s, %s"
          % (geometry(app.popover), corner()))
    check(app.popover not in client_list() or "SKIP_TASKBAR" in x_tool("xprop", "-id", str(app.popover),
                                                                       "_NET_WM_STATE"),
          "the popover is off the task bar")
    check(str(app.stand.Mode()) == "popover", "the mode is popover")
    # Focus moved elsewhere hides it; the click that follows at once (as a
    # click on the icon would) is ignored, one 350 ms later opens it. The
    # pair is tried again, counted, only when the load kept it from being
    # that pair: the focus did not move (no hide), or the Activate came
    # 350 ms or more after the hide. One that came in time and was not
    # ignored fails at once.
    for attempt in range(3):
        other = focus_elsewhere()
        hidden = wait_for(lambda: not watcher.mapped(app.popover), 10)
        app.activate()
        time.sleep(0.2)
        action, since = app.stand.LastClick()
        other.kill()
        other.wait()
        if hidden and 0 <= int(since) < 350:
            break
        print("retry %d: focus elsewhere, then an Activate at once (%s, %s ms after the hide)" %
              (attempt + 1, "hidden" if hidden else "not hidden", since), flush=True)
        # Open and focused again for the next pair (the Activate may have
        # hidden it).
        if not watcher.mapped(app.popover):
            app.activate()
            wait_for(lambda: watcher.mapped(app.popover), 10)
        x_tool("xdotool", "windowactivate", "--sync", str(app.popover))
    check(hidden and str(action) == "ignore" and 0 <= int(since) < 350 and not watcher.mapped(app.popover),
          "focus elsewhere hides the popover, an Activate %s ms later is ignored" % since)
    time.sleep(0.4)
    app.activate()
    check(wait_for(lambda: watcher.mapped(app.popover), 10), "an Activate 350 ms later opens it again")
    app.activate()
    check(wait_for(lambda: not watcher.mapped(app.popover), 10), "Activate on the open popover hides it")


def window_rules(app, watcher):
    app.click("Open Quillbarrow VPN")
    check(wait_for(lambda: watcher.mapped(app.main), 10) and app.main in client_list(),
          "open shows the main window on the task bar")
    x_tool("xdotool", "windowminimize", "--sync", str(app.main))
    check(wait_for(lambda: app.main not in client_list() and not watcher.mapped(app.main), 10),
          "minimise while signed in leaves the task bar")
    check("window minimize (mode window)" in app.log(), "the minimise is logged")
    app.click("Open Quillbarrow VPN")
    check(wait_for(lambda: watcher.mapped(app.main), 10), "open brings it back")
    x_tool(WATCH, "--close", str(app.main))
    check(wait_for(lambda: not watcher.mapped(app.main), 10) and app.proc.poll() is None,
          "close hides the window and the app stays")
    check("window close (mode window, quitting false)" in app.log(), "the close is logged")
    second = subprocess.run([STAND], env=app.env, timeout=20, capture_output=True)
    check(second.returncode == 0 and wait_for(lambda: watcher.mapped(app.main), 10),
          "a second start reopens the first one's window and ends")


def set_margins(top, bottom):
    """The window manager's margins anew (a panel that came or went after
    the app started): the work area changes, the screen does not."""
    path = os.path.join(SCRATCH, "rc.xml")
    with open(path, encoding="utf-8") as f:
        config = f.read()
    config = re.sub(r"<top>\d+</top>", "<top>%d</top>" % top, config)
    config = re.sub(r"<bottom>\d+</bottom>", "<bottom>%d</bottom>" % bottom, config)
    with open(path, "w", encoding="utf-8") as f:
        f.write(config)
    x_tool("openbox", "--reconfigure")
    return wait_for(lambda: work_area()[1] == top and work_area()[3] == work_area()[5] - bottom, 10)


def work_area_changes(app, watcher):
    """A top panel that comes after the start: the main window under it
    moves into the new work area, and an open popover goes to its corner."""
    app.click("Open Quillbarrow VPN")
    check(wait_for(lambda: watcher.mapped(app.main), 10), "open shows the main window")
    x_tool("xdotool", "windowmove", "--sync", str(app.main), "200", "0")
    wait_for(lambda: geometry(app.main)[1] < 100, 5)
    check(bool(set_margins(140, 40)), "the work area starts 140 px down: %s" % (work_area(),))
    check(wait_for(lambda: geometry(app.main)[1] >= 140, 10),
          "the main window moves below the new panel: %s" % (geometry(app.main),))
    check("desktop shell: screens changed" in app.log(), "the change is logged")
    app.activate()
    check(wait_for(lambda: watcher.mapped(app.popover), 10), "Activate opens the popover")
    check(wait_for(lambda: geometry(app.popover) == corner(), 5), "the popover sits in the new corner: %s, %s"
          % (geometry(app.popover), corner()))
    check(bool(set_margins(0, 40)), "the panel goes again: %s" % (work_area(),))
    check(wait_for(lambda: geometry(app.popover) == corner(), 10), "the open popover follows to the corner: %s, %s"
          % (geometry(app.popover), corner()))
    app.activate()
    check(wait_for(lambda: not watcher.mapped(app.popover), 10), "Activate hides it")


def benchmark(app, watcher, rounds):
    popover_ms, restore_ms = [], []
    for _ in range(rounds):
        x_tool(WATCH, "--close", str(app.main))
        wait_for(lambda: not watcher.mapped(app.main), 10)
        time.sleep(0.4)  # past the focus-loss gap of any earlier hide
        t0 = now_ms()
        app.activate()
        at = watcher.first_after("map", app.popover, t0)
        if at:
            popover_ms.append(at - t0)
        else:
            print("round missed: last click %s, mode %s" % (app.stand.LastClick(), app.stand.Mode()), flush=True)
        app.activate()
        wait_for(lambda: not watcher.mapped(app.popover), 10)
        time.sleep(0.4)  # past the focus-loss gap
        ident = app.entry("Open Quillbarrow VPN")[0]
        t0 = now_ms()
        app.click(ident=ident)
        at = watcher.first_after("map", app.main, t0)
        if at:
            restore_ms.append(at - t0)
    check(len(popover_ms) == rounds and len(restore_ms) == rounds, "every round was seen")

    def figures(values):
        return "median %.1f ms, min %.1f, max %.1f (n=%d)" % (statistics.median(values), min(values), max(values),
                                                               len(values))

    if popover_ms and restore_ms:
        print("bench: popover open (Activate to mapped): " + figures(popover_ms), flush=True)
        print("bench: main window restore from the tray (menu open to mapped): " + figures(restore_ms), flush=True)


def quit_run(app):
    app.stand.EngineStatus("connected")
    wait_for(lambda: app.entry("Disconnect"), 10)
    ident = app.entry("Quit")[0]
    disconnects = int(app.stand.Counts()[0])
    t0 = time.monotonic()
    app.click(ident=ident)
    try:
        app.click(ident=ident)  # a second quit during the first
    except dbus.DBusException:
        pass
    check(app.exited(15), "quit ends the app")
    took = time.monotonic() - t0
    out = app.proc.stdout.read()
    check(1.0 <= took <= 11.0, "quit waited for the disconnect (1.5 s here, at most 10 s): %.2f s" % took)
    check(out.count("exit 0 disconnects %d\n" % (disconnects + 1)) == 1 and out.count("exit ") == 1,
          "it disconnected once and exited once: %r" % out[-200:])
    check(app.log().count("quit from the tray menu") == 1, "one quit line in the log")


def main():
    if os.environ.get("QB_DESKTOP_BENCH"):
        rounds = 20
    else:
        rounds = 5
    watcher_stand_in = start_watcher_stand_in(BUS)
    app = App(SCRATCH + "/home1", extra_env={"QB_STAND_DISCONNECT_MS": "1500"}, args=["--background"])
    watcher = None
    try:
        if not check(wait_for(lambda: app.item_name(), 20) is not None, "the tray item is on the bus"):
            print("names: %s" % [str(n) for n in BUS.list_names()], flush=True)
            return 1
        check(wait_for(lambda: "desktop shell: tray shown" in app.log(), 10), "the shell logs the tray shown")
        watcher = Watcher([app.main, app.popover])
        time.sleep(0.3)
        check(not watcher.mapped(app.main), "--background behind a tray starts hidden")
        tray_and_menu(app)
        popover(app, watcher)
        window_rules(app, watcher)
        work_area_changes(app, watcher)
        benchmark(app, watcher, rounds)
        quit_run(app)
    finally:
        app.kill()
        if watcher:
            watcher.stop()
    watcher_stand_in.terminate()
    watcher_stand_in.wait()
    check(wait_for(lambda: not BUS.name_has_owner("org.kde.StatusNotifierWatcher"), 10), "the watcher is gone")
    trayless(SCRATCH + "/home2")
    late_tray(SCRATCH + "/home3")
    real_tray_host(SCRATCH + "/home4")
    print("%d failure(s)" % len(FAILURES), flush=True)
    return 1 if FAILURES else 0


def trayless(home):
    app = App(home, extra_env={}, args=["--background"])
    watcher = Watcher([app.main, app.popover])
    try:
        check(wait_for(lambda: "desktop shell: tray unavailable" in app.log(), 10), "without a watcher: trayless")
        check(wait_for(lambda: watcher.mapped(app.main), 10), "the window shows, --background or not")
        check(app.item_name() is None, "no tray item")
        x_tool(WATCH, "--close", str(app.main))
        check(app.exited(15), "close quits without a tray")
    finally:
        app.kill()
        watcher.stop()


def items_of(pid):
    """The tray items the watcher lists for the process."""
    if not BUS.name_has_owner("org.kde.StatusNotifierWatcher"):
        return []
    watcher = BUS.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface=PROPS)
    out = []
    for item in items:
        try:
            if int(BUS_DAEMON.GetConnectionUnixProcessID(str(item).split("/")[0])) == pid:
                out.append(str(item))
        except dbus.DBusException:
            pass
    return out


def serves_item(name):
    """True while the bus name still serves a tray item object."""
    try:
        BUS.get_object(name, "/StatusNotifierItem").Get(ITEM_IFACE, "Id", dbus_interface=PROPS)
        return True
    except dbus.DBusException:
        return False


def late_tray(home):
    """The log-in race: the app first, the tray host after it, and a host
    that comes and goes five times."""
    app = App(home, args=["--background"])
    watcher = Watcher([app.main, app.popover])
    stand_in = None
    try:
        check(wait_for(lambda: "desktop shell: tray unavailable" in app.log(), 10), "started before any tray host")
        check(not watcher.mapped(app.main), "--background waits hidden for a tray")
        for round_no in range(5):
            stand_in = start_watcher_stand_in(BUS)
            came = time.monotonic()
            item = wait_for(app.item_name, 10, 0.01)
            took = time.monotonic() - came
            check(item is not None and took <= 2.0,
                  "round %d: the icon is on the new host %.2f s after it came" % (round_no + 1, took))
            if round_no == 4:
                break
            stand_in.terminate()
            stand_in.wait()
            check(wait_for(lambda: not serves_item(item), 10), "round %d: the icon goes with the host (%s)"
                  % (round_no + 1, item))
        check(not watcher.mapped(app.main), "the window stayed hidden behind the tray that came")
        time.sleep(0.3)  # a second registration, were there one, comes at once
        check(len(items_of(app.proc.pid)) == 1 and serves_item(item), "one tray item: %s" % items_of(app.proc.pid))
        check(wait_for(lambda: app.labels()[:2] == ["Open Quillbarrow VPN", "Quick panel"], 10),
              "the last icon has its menu: %s" % app.labels())
        check(app.log().count("desktop shell: tray shown") == 5 and app.log().count("desktop shell: tray gone") == 4,
              "five trays came, four went")
        stand_in.terminate()
        stand_in.wait()
        stand_in = None
        check(wait_for(lambda: watcher.mapped(app.main), 15), "the tray gone for good, the window shows")
        check(app.proc.poll() is None, "the app ran through it")
    finally:
        if stand_in:
            stand_in.terminate()
            stand_in.wait()
        app.kill()
        watcher.stop()


PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="48"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class Panel:
    """xfce4-panel with its tray (the status-notifier watcher and host) and
    the settings daemon it reads its one-panel layout from."""

    def __init__(self, home):
        config = home + "/panel-config"
        os.makedirs(config + "/xfce4/xfconf/xfce-perchannel-xml", exist_ok=True)
        with open(config + "/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", "w", encoding="utf-8") as f:
            f.write(PANEL_CONFIG)
        env = dict(os.environ, XDG_CONFIG_HOME=config, HOME=home)
        self.procs = []
        self.out = open(home + "/panel.log", "a", encoding="utf-8")
        xfconfd = glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")[0]
        self.procs.append(subprocess.Popen([xfconfd], env=env, stdout=self.out, stderr=self.out))
        check(wait_for(lambda: BUS.name_has_owner("org.xfce.Xfconf"), 10), "the panel's settings are on the bus")
        self.procs.append(subprocess.Popen(["xfce4-panel", "--disable-wm-check"], env=env, stdout=self.out,
                                           stderr=self.out))

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # The panel's plugin wrappers end with it.
        wait_for(lambda: not BUS.name_has_owner("org.kde.StatusNotifierWatcher"), 10)
        self.out.close()


def watcher_came(timeout=20):
    """When the watcher's name came on the bus (polled closely)."""
    if wait_for(lambda: BUS.name_has_owner("org.kde.StatusNotifierWatcher"), timeout, 0.01):
        return time.monotonic()
    return None


def real_tray_host(home):
    """The log-in race against a real tray host: xfce4-panel started after
    the app, then restarted."""
    app = App(home, args=["--background"])
    watcher = Watcher([app.main, app.popover])
    panel = None
    try:
        check(wait_for(lambda: "desktop shell: tray unavailable" in app.log(), 10), "real host: the app came first")
        panel = Panel(home)
        came = watcher_came()
        if not check(came is not None, "xfce4-panel's tray watcher is on the bus"):
            return
        item = wait_for(app.item_name, 10, 0.01)
        took = time.monotonic() - came
        check(item is not None and took <= 2.0, "real host: the icon is in xfce4-panel's tray %.2f s after it came"
              % took)
        check(not watcher.mapped(app.main), "real host: the window stays hidden behind the tray")
        check(wait_for(lambda: app.labels()[0] == "Open Quillbarrow VPN", 10), "real host: the icon has its menu")
        panel.stop()
        panel = None
        check(wait_for(lambda: not serves_item(item), 10), "real host: the icon goes with the panel")
        panel = Panel(home)
        came = watcher_came()
        item = wait_for(app.item_name, 10, 0.01)
        took = time.monotonic() - came if came else 99
        check(item is not None and took <= 2.0, "real host: a restarted panel gets the icon back %.2f s after it came"
              % took)
        check(len(items_of(app.proc.pid)) == 1, "real host: one item: %s" % items_of(app.proc.pid))
        app.click("Open Quillbarrow VPN")
        check(wait_for(lambda: watcher.mapped(app.main), 10), "real host: the menu opens the window")
    finally:
        if panel:
            panel.stop()
        app.kill()
        watcher.stop()


if __name__ == "__main__":
    sys.exit(main())
