#!/usr/bin/python3
"""The desktop shell under Wayland (weston, headless backend): the window
shows, the no-tray fallback, the tray popover opened and closed from the
tray item, and the app's own start passing its display check while the
compositor runs and refusing once it is gone. Then under sway with a seat
(its X11 backend on the Xvfb display in QB_SEAT_X_DISPLAY, clicks given
to its window with xdotool): the popover opened from the tray hides on a
click on the empty desktop and on a click into another client's window,
and stays on a click into itself. Then under weston with a seat (its X11
backend there): a click into another client's window hides the popover,
one into itself or the pointer leaving it does not (a click on weston's
empty desktop moves no focus and reaches no client: weston's policy). The
compositors place the windows.
Every wait polls a condition up to a deadline. Arguments: the stand, the
app, the runtime folder."""

import glob
import json
import os
import pwd
import re
import signal
import subprocess
import shutil
import sys
import tempfile
import time

import dbus

from bus_checks import FAILURES, check, wait_for
from watcher_stand_in import start_watcher_stand_in

STAND, APP, RUNTIME = sys.argv[1:4]
BUS = dbus.SessionBus()
SOCKET = "wayland-qb-%d" % os.getpid()
PROPS = "org.freedesktop.DBus.Properties"
NO_DISPLAY = "quillbarrow-app needs a graphical session: no display found"


def env_for(home, runtime=RUNTIME, socket=SOCKET):
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config",
               XDG_DATA_HOME=home + "/data", LANG="en_US.UTF-8", LC_ALL="", XDG_RUNTIME_DIR=runtime,
               WAYLAND_DISPLAY=socket, QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland")
    env.pop("DISPLAY", None)
    return env


def app_log(home):
    try:
        with open(home + "/state/quillbarrow/app.log", encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


class Stand:
    def __init__(self, home, args=(), env=None):
        self.home = home
        env = dict(env or env_for(home))
        env["QB_STAND_LOGGED_IN"] = "1"
        self.proc = subprocess.Popen([STAND] + list(args), env=env, stdout=subprocess.DEVNULL)
        check(wait_for(lambda: BUS.name_has_owner("net.quillbarrow.TestStand"), 20), "the stand is on the bus")
        self.stand = dbus.Interface(BUS.get_object("net.quillbarrow.TestStand", "/stand"),
                                    "net.quillbarrow.TestStand")

    def shown(self):
        window, popover = self.stand.Shown()
        return bool(window), bool(popover)

    def logged_in(self):
        return bool(self.stand.LoggedIn())

    def item(self):
        if not BUS.name_has_owner("org.kde.StatusNotifierWatcher"):
            return None
        watcher = BUS.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface=PROPS)
        return str(items[-1]).split("/")[0] if items else None

    def activate(self):
        item = BUS.get_object(self.item(), "/StatusNotifierItem")
        dbus.Interface(item, "org.kde.StatusNotifierItem").Activate(dbus.Int32(0), dbus.Int32(0))

    def stop(self, what):
        """SIGTERM, and the quit it gives ends with 0."""
        code = self.proc.poll()
        if code is None:
            self.proc.terminate()
            try:
                code = self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        check(code == 0, "%s: the stand ends with 0 on SIGTERM (%r)" % (what, code))
        wait_for(lambda: not BUS.name_has_owner("net.quillbarrow.TestStand"), 10)


def trayless(home):
    stand = Stand(home, ["--background"])
    try:
        check(wait_for(lambda: "desktop shell: tray unavailable" in app_log(home), 15), "wayland: no tray host")
        check(wait_for(lambda: stand.shown()[0], 20), "wayland: without a tray the window shows (after the grace)")
        check("desktop shell: no tray, window shown" in app_log(home), "wayland: the fallback is logged")
    finally:
        stand.stop("wayland, window shown")


def with_tray(home):
    watcher = start_watcher_stand_in(BUS)
    stand = Stand(home)
    try:
        check(wait_for(lambda: stand.shown()[0], 20), "wayland: the window shows")
        check(wait_for(stand.item, 15), "wayland: the tray item is on the bus")
        # Before the start-up has read the stored sign-in a tray click opens
        # the window (a loaded run clicked in that moment once).
        check(wait_for(stand.logged_in, 15), "wayland: the app knows it is signed in")
        stand.activate()
        check(wait_for(lambda: stand.shown()[1], 15), "wayland: the tray opens the popover")
        check(str(stand.stand.Mode()) == "popover", "wayland: the mode is popover")
        check(wait_for(lambda: not stand.shown()[0], 10), "wayland: the main window waits hidden")
        time.sleep(0.4)  # past the focus-loss gap of the shell's tray click
        stand.activate()
        check(wait_for(lambda: not stand.shown()[1], 10), "wayland: a second click hides the popover")
    finally:
        stand.stop("wayland, popover hidden")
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
    if not check(proc.returncode == 0, "wayland: the app ends with 0 on SIGTERM (%s)" % proc.returncode):
        print(proc.stderr.read()[-3000:], app_log(home)[-3000:], sep="\n", flush=True)
    weston.terminate()
    weston.wait()
    gone = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
    check(gone.returncode == 1 and gone.stderr.strip() == NO_DISPLAY,
          "wayland: with the compositor gone, the app's line and exit 1 (%s, %r)" % (gone.returncode, gone.stderr))


def stop_compositor(compositor):
    """Ends a compositor started on its X11 backend (15 s for its own end,
    then killed), closes its log and removes its runtime folder."""
    if compositor.proc.poll() is None:
        compositor.proc.terminate()
        try:
            compositor.proc.wait(15)
        except subprocess.TimeoutExpired:
            compositor.proc.kill()
            compositor.proc.wait()
    compositor.log.close()
    shutil.rmtree(compositor.runtime, ignore_errors=True)


class Sway:
    """sway on its X11 backend in a window of the Xvfb display: a seat
    whose pointer the X server feeds. As nobody when the test is root (sway
    refuses to run as root); the stand, root, still reaches its socket."""

    CONFIG = ("xwayland disable\n"
              "focus_follows_mouse no\n"
              "default_border none\n"
              "default_floating_border none\n")

    def __init__(self, x_display):
        self.x_display = x_display
        # Its own folder: nobody cannot enter the test's.
        self.runtime = tempfile.mkdtemp(prefix="qb-seat-")
        with open(os.path.join(self.runtime, "config"), "w", encoding="utf-8") as f:
            f.write(self.CONFIG)
        command = ["sway", "-c", os.path.join(self.runtime, "config")]
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.runtime, nobody.pw_uid, nobody.pw_gid)
            command = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                       "--clear-groups"] + command
        env = dict(os.environ, DISPLAY=x_display, XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime,
                   WLR_BACKENDS="x11", WLR_RENDERER="pixman", WLR_X11_OUTPUTS="1")
        env.pop("WAYLAND_DISPLAY", None)
        self.log = open(os.path.join(RUNTIME, "sway.log"), "w", encoding="utf-8")
        self.proc = subprocess.Popen(command, env=env, stdout=self.log, stderr=self.log)
        self.socket = None
        self.ipc = None

    def up(self):
        def ready():
            sockets = [p for p in glob.glob(os.path.join(self.runtime, "wayland-*")) if not p.endswith(".lock")]
            ipcs = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))
            if sockets and ipcs:
                self.socket, self.ipc = os.path.basename(sockets[0]), ipcs[0]
                return bool(self.outputs())
            return self.proc.poll() is not None and None
        return wait_for(ready, 30) and self.proc.poll() is None

    def outputs(self):
        r = subprocess.run(["swaymsg", "-s", self.ipc, "-r", "-t", "get_outputs"], capture_output=True, text=True,
                           timeout=10)
        return json.loads(r.stdout) if r.returncode == 0 else []

    def tree(self):
        r = subprocess.run(["swaymsg", "-s", self.ipc, "-r", "-t", "get_tree"], capture_output=True, text=True,
                           timeout=10)
        return json.loads(r.stdout) if r.returncode == 0 else {}

    def views(self):
        out = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                out.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.tree())
        return out

    def view(self, app_id):
        for node in self.views():
            if node.get("app_id") == app_id and node.get("visible"):
                return node
        return None

    def click(self, x, y):
        """A left click at (x, y) of sway's output: the X server moves the
        pointer there in sway's window (at the screen's origin: no window
        manager places it) and presses the button, in that order. (No
        --sync: it waits for ever when the pointer is there already.)"""
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"],
                       env=dict(os.environ, DISPLAY=self.x_display), timeout=10, check=True)

    def stop(self):
        stop_compositor(self)


def popover_node(sway):
    for node in sway.views():
        if node.get("name") == "Quillbarrow VPN" and node.get("visible") and node.get("type") == "floating_con":
            return node
    return None


def open_popover(stand, sway, what):
    """Opens the popover from the tray item and waits for the compositor to
    give it the keyboard focus (a click outside can only take it then)."""
    stand.activate()
    check(wait_for(lambda: stand.shown()[1], 15), "seat: the tray opens the popover (%s)" % what)
    node = wait_for(lambda: (lambda n: n if n and n.get("focused") else None)(popover_node(sway)), 15)
    check(node is not None, "seat: the popover has the focus (%s)" % what)
    return node


def outside(rect, output, view=None):
    """A point of the output off the popover's rectangle (and inside `view`
    when given), away from both's edges."""
    area = view["rect"] if view else output
    candidates = [(area["x"] + 30, area["y"] + area["height"] - 30), (area["x"] + area["width"] - 30, area["y"] + 30),
                  (area["x"] + 30, area["y"] + 30), (area["x"] + area["width"] - 30, area["y"] + area["height"] - 30)]
    for x, y in candidates:
        if not (rect["x"] - 10 <= x <= rect["x"] + rect["width"] + 10 and
                rect["y"] - 10 <= y <= rect["y"] + rect["height"] + 10):
            return x, y
    return None


def seat_phase(home, x_display):
    sway = Sway(x_display)
    watcher = None
    stand = None
    other = None
    try:
        if not check(sway.up(), "seat: sway is up on its X11 backend"):
            with open(os.path.join(RUNTIME, "sway.log"), encoding="utf-8") as f:
                print(f.read()[-3000:], flush=True)
            return
        watcher = start_watcher_stand_in(BUS)
        stand = Stand(home, env=env_for(home, sway.runtime, sway.socket))
        check(wait_for(lambda: stand.shown()[0], 20), "seat: the window shows")
        check(wait_for(stand.item, 15), "seat: the tray item is on the bus")
        check(wait_for(stand.logged_in, 15), "seat: the app knows it is signed in")
        output = sway.tree().get("rect", {"x": 0, "y": 0, "width": 1024, "height": 768})

        # A click into the popover keeps it; a click on the empty desktop
        # (the workspace, no window under it) hides it.
        node = open_popover(stand, sway, "first")
        if node:
            rect = node["rect"]
            check(wait_for(lambda: not stand.shown()[0], 10), "seat: the main window waits hidden")
            check(click_keeps_popover(stand, lambda: sway.click(rect["x"] + 4, rect["y"] + 4)),
                  "seat: a click into the popover reaches it and keeps it")
            point = outside(rect, output)
            if check(point is not None, "seat: the desktop has room beside the popover (%r)" % rect):
                sway.click(*point)
                check(wait_for(lambda: not stand.shown()[1], 10),
                      "seat: a click on the empty desktop hides the popover")
                check(str(stand.stand.Mode()) == "popover", "seat: the mode stays popover")

        # Another client's window under the click: it takes the focus, and
        # the popover hides.
        other = subprocess.Popen(["weston-flower"], env=env_for(home, sway.runtime, sway.socket),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        flower = wait_for(lambda: sway.view("org.freedesktop.weston.flower"), 15)
        check(flower is not None, "seat: another client's window shows")
        # Once it has the focus, the tray opens the popover over it.
        wait_for(lambda: (sway.view("org.freedesktop.weston.flower") or {}).get("focused"), 5)
        time.sleep(0.4)  # past the focus-loss gap of the shell's tray click
        node = open_popover(stand, sway, "over another window") if flower else None
        if node:
            point = outside(node["rect"], output, flower)
            if check(point is not None, "seat: the other window shows beside the popover (%r)" % node["rect"]):
                sway.click(*point)
                check(wait_for(lambda: not stand.shown()[1], 10),
                      "seat: a click into another window hides the popover")
                check(wait_for(lambda: (sway.view("org.freedesktop.weston.flower") or {}).get("focused"), 10),
                      "seat: that window has the focus")
        # The end with the popover open.
        time.sleep(0.4)  # past the focus-loss gap of the shell's tray click
        open_popover(stand, sway, "before the end")
    finally:
        if other and other.poll() is None:
            other.terminate()
            other.wait()
        if stand:
            stand.stop("seat, popover open")
        if watcher:
            watcher.terminate()
            watcher.wait()
        sway.stop()


class WestonSeat:
    """weston on its X11 backend (pixman: lighter on a loaded machine) in a
    window of the Xvfb display smaller than the screen, the X keyboard focus
    set on that window so that no X focus change reaches the compositor as
    a focus loss; the pointer fed by xdotool. weston has no IPC: where the
    windows are is read from the clients themselves (the stand's popover,
    and the other client's own Wayland events)."""

    WIDTH, HEIGHT = 1200, 760

    def __init__(self, x_display):
        self.x_display = x_display
        # Inside the test's folder, which its shell script removes whatever
        # happens.
        self.runtime = os.path.join(RUNTIME, "weston-seat")
        os.mkdir(self.runtime, 0o700)
        self.socket = "wayland-qb-seat-%d" % os.getpid()
        self.log_path = os.path.join(RUNTIME, "weston-seat.log")
        self.log = open(self.log_path, "w", encoding="utf-8")
        env = dict(os.environ, DISPLAY=x_display, XDG_RUNTIME_DIR=self.runtime)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen(["weston", "--backend=x11-backend.so", "--use-pixman", "--socket=" + self.socket,
                                      "--width=%d" % self.WIDTH, "--height=%d" % self.HEIGHT, "--idle-time=0"], env=env, stdout=self.log,
                                     stderr=self.log)

    def weston_log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def up(self):
        """Its socket, its output's X window (named in its log) and its
        shell's background and panel drawn."""
        def ready():
            if self.proc.poll() is not None:
                return None
            m = re.search(r"x11 output \d+x\d+, window id (\d+)", self.weston_log())
            return m and os.path.exists(os.path.join(self.runtime, self.socket)) and m.group(1)
        window = wait_for(ready, 30)
        if not window:
            return False
        subprocess.run(["xdotool", "windowfocus", window], env=dict(os.environ, DISPLAY=self.x_display), timeout=10,
                       check=True)
        return True

    def move(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=dict(os.environ, DISPLAY=self.x_display),
                       timeout=10, check=True)

    def click(self):
        subprocess.run(["xdotool", "click", "1"], env=dict(os.environ, DISPLAY=self.x_display), timeout=10,
                       check=True)

    def stop(self):
        stop_compositor(self)


class WaylandEvents:
    """Another client's Wayland events as libwayland's debug output gives
    them: which of its surfaces has the pointer, the clicks it received."""

    def __init__(self, command, env, path):
        self.path = path
        self.out = open(path, "w", encoding="utf-8")
        self.proc = subprocess.Popen(command, env=dict(env, WAYLAND_DEBUG="client"), stdout=subprocess.DEVNULL,
                                     stderr=self.out)

    def count(self, event):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return len(re.findall(r"\] wl_%s@\d+\.%s\(" % event, f.read()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.out.close()


def popover_state(stand):
    """(active, pointer over it, width, height, (x, y) where in it the
    pointer was last seen, button presses it was given)."""
    active, under, width, height, x, y, presses = stand.stand.Popover()
    return bool(active), bool(under), int(width), int(height), (int(x), int(y)), int(presses)


def click_keeps_popover(stand, click):
    """Whether a click into the shown popover reached it and left it shown:
    the press is waited for, then one round trip to the stand after it (a
    hide on that press would have come in the same step)."""
    presses = popover_state(stand)[5]
    click()
    if not wait_for(lambda: popover_state(stand)[5] > presses, 10):
        return False
    return bool(stand.shown()[1])


def find_popover(stand, seat, other, row):
    """A point of `row` on the popover: the pointer moved along the row in
    steps narrower than the popover, each inside the other window wherever
    weston put it, so that each move is heard by one of the two. The other
    client may hear of a move later than the popover, so the popover saying
    it has the pointer may be late news: a step of a few pixels more, seen
    by the popover as just that step, shows that it has the pointer now."""
    def heard():
        return other.count(("pointer", "enter")) + other.count(("pointer", "motion"))

    def under():
        state = popover_state(stand)
        return state if state[1] else None

    for _ in range(2):
        for x in (110, 410, 710, 1010):
            before = heard()
            seat.move(x, row)
            if not wait_for(lambda: under() or heard() > before, 10):
                continue
            state = wait_for(under, 1.0)
            if not state:
                continue
            seen_x, seen_y = state[4]
            seat.move(x + 8, row)
            if wait_for(lambda: (under() or [None] * 5)[4] == (seen_x + 8, seen_y), 10):
                return x + 8
    return None


def weston_seat_phase(home, x_display):
    seat = WestonSeat(x_display)
    watcher = stand = other = None
    try:
        if not check(seat.up(), "weston seat: weston is up on its X11 backend"):
            print(seat.weston_log()[-3000:], flush=True)
            return
        # Row 400 crosses the popover wherever weston puts it on the output
        # (760 high) when it is taller than 400; steps of 300 find it when it
        # is at least 360 wide; a point 400 away is off it when it is
        # narrower than that. The other window (1100x640 in the 1200x728
        # below the panel) covers x 100..1100 and y 120..672 wherever it is.
        row = 400
        env = env_for(home, seat.runtime, seat.socket)
        watcher = start_watcher_stand_in(BUS)
        stand = Stand(home, env=env)
        check(wait_for(lambda: stand.shown()[0], 20), "weston seat: the window shows")
        check(wait_for(stand.item, 15), "weston seat: the tray item is on the bus")
        check(wait_for(stand.logged_in, 15), "weston seat: the app knows it is signed in")
        # Another client's window, larger than the popover and nearly the
        # output's size, so that wherever weston puts the two, a point off
        # the popover lies on it.
        other = WaylandEvents(["weston-eventdemo", "--no-border", "--width=1100", "--height=640"], env,
                              os.path.join(RUNTIME, "eventdemo.log"))
        check(wait_for(lambda: other.count(("keyboard", "enter")), 15), "weston seat: another client's window maps")
        # weston takes the X pointer's moves as steps from where it entered
        # its window (a pointer inside from its start is off by weston's own
        # start position): out of the window and into the middle of the
        # other one, which hears it enter there.
        entered = other.count(("pointer", "enter"))
        seat.move(seat.WIDTH + 40, seat.HEIGHT + 20)
        seat.move(seat.WIDTH // 2, row)
        check(wait_for(lambda: other.count(("pointer", "enter")) > entered, 15),
              "weston seat: the pointer enters weston's window")
        stand.activate()
        check(wait_for(lambda: stand.shown()[1], 15), "weston seat: the tray opens the popover")
        active = wait_for(lambda: popover_state(stand)[0], 15)
        if not check(active, "weston seat: weston gives the popover the focus"):
            return
        check(wait_for(lambda: not stand.shown()[0], 10), "weston seat: the main window waits hidden")
        width, height = popover_state(stand)[2:4]
        check(400 < height <= 760 and 360 <= width < 400, "weston seat: the popover's size (%dx%d)" % (width, height))
        x = find_popover(stand, seat, other, row)
        if not check(x is not None, "weston seat: the pointer over the popover"):
            with open(other.path, encoding="utf-8", errors="replace") as f:
                print(f.read()[-3000:], seat.weston_log()[-2000:], sep="\n", flush=True)
            return
        clicks = other.count(("pointer", "button"))
        check(click_keeps_popover(stand, seat.click), "weston seat: a click into the popover reaches it and keeps it")
        # Off the popover by more than its width, inside the other window
        # (it covers the middle of the output wherever weston puts it).
        x_out = x + 400 if x + 400 < 1100 else x - 400
        entered = other.count(("pointer", "enter"))
        focused = other.count(("keyboard", "enter"))
        seat.move(x_out, row)
        # Both clients hear of it, each in its own time.
        if not check(wait_for(lambda: other.count(("pointer", "enter")) > entered and not popover_state(stand)[1], 10),
                     "weston seat: the pointer over the other window (%d)" % x_out):
            return
        # The pointer leaving it is no reason to hide: only the click.
        check(stand.shown()[1], "weston seat: the popover stays when the pointer leaves it")
        seat.click()
        check(wait_for(lambda: other.count(("pointer", "button")) > clicks, 10),
              "weston seat: the other window gets the click")
        check(wait_for(lambda: not stand.shown()[1], 10), "weston seat: a click into another window hides the popover")
        check(wait_for(lambda: other.count(("keyboard", "enter")) > focused, 10),
              "weston seat: that window has the focus")
        check(str(stand.stand.Mode()) == "popover", "weston seat: the mode stays popover")
    finally:
        if other:
            other.stop()
        if stand:
            stand.stop("weston seat")
        if watcher:
            watcher.terminate()
            watcher.wait()
        seat.stop()


def main():
    # A SIGTERM (a run stopped by hand) still ends every program started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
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
    if os.environ.get("QB_SEAT_X_DISPLAY"):
        if os.environ.get("QB_SEAT_SWAY"):
            seat_phase(RUNTIME + "/home4", os.environ["QB_SEAT_X_DISPLAY"])
        weston_seat_phase(RUNTIME + "/home5", os.environ["QB_SEAT_X_DISPLAY"])
    print("%d failure(s)" % len(FAILURES), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
