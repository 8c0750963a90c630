"""What the desktop lab phases share: the checks, waits, screenshots and
their comparison with stored references, the app's process and window,
and its tray item and menu over D-Bus. Runs inside the client host's
desktop session (app_lab_session.sh), as the lab's ordinary user.

Environment (set by app_lab_lib.sh): QB_LAB_SHOTS (where screenshots go),
QB_LAB_REFS (the stored references), QB_LAB_LANG_TAG ("en" or "ro", the
suffix of screenshot names), QB_LAB_USER, QB_LAB_PASSWORD, QB_LAB_ECHO."""

import json
import os
import re
import subprocess
import tempfile
import time

import dbus

from watcher_stand_in import start_watcher_stand_in

PROPS = "org.freedesktop.DBus.Properties"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
FAILURES = []
_BUS = None


def bus():
    global _BUS
    if _BUS is None:
        _BUS = dbus.SessionBus()
    return _BUS


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def wait_for(fn, timeout=30.0, step=0.1):
    """fn() until it is true or the time is up; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = fn()
        except (dbus.DBusException, subprocess.SubprocessError, KeyError, IndexError, StopIteration, ValueError):
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def run(*args, timeout=20):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def lang_tag():
    return os.environ.get("QB_LAB_LANG_TAG", "en")


# --- the app's texts ----------------------------------------------------------

_TEXTS = None
_LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'


def _unquote(literals):
    # The table uses \uXXXX and nothing else of C's escapes.
    return "".join(re.sub(r"\\u([0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1), 16)), s)
                   for s in re.findall(r'"((?:[^"\\]|\\.)*)"', literals))


def text(key, lang=None):
    """The app's text of KEY in LANG (default: this run's), from its table."""
    global _TEXTS
    if _TEXTS is None:
        table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "l10n", "app_texts.hpp")
        with open(table, encoding="utf-8") as f:
            source = f.read()
        _TEXTS = {m.group(1): {"en": _unquote(m.group(2)), "ro": _unquote(m.group(3))}
                  for m in re.finditer(r'\{"(\w+)",\s*' + _LITERALS + r',\s*' + _LITERALS + r'\}', source)}
    return _TEXTS[key][lang or lang_tag()]


# --- screenshots -----------------------------------------------------------

# Half size is what is stored and compared: small files, and a one-pixel
# shift of antialiased text weighs less.
_FUZZ = "12%"
# Share of the screen's pixels that may differ. The windows cover only a
# quarter of the screen, so a wrong page weighs little in it: the main screen
# in the other language differs by 0.24 %, the popover connected from
# disconnected by 1.5 %, while a still page (a date, a latency, the session
# time) varies by at most 0.01 % between runs. A page with large live
# figures (the speed card) passes its own bound.
MAX_DIFFERING = 0.001


def shot(name, compare=True, max_differing=MAX_DIFFERING):
    """The whole screen as SHOTS/NAME-LANG.png; with compare, checked
    against the stored reference of that name (none stored: a note)."""
    full = "%s-%s" % (name, lang_tag())
    path = os.path.join(os.environ["QB_LAB_SHOTS"], full + ".png")
    run("import", "-window", "root", path)
    print("screenshot: " + path, flush=True)
    if compare:
        compare_with_reference(full, path, max_differing)
    return path


def compare_with_reference(full, path, max_differing=MAX_DIFFERING):
    refs = os.environ.get("QB_LAB_REFS", "")
    ref = os.path.join(refs, full + ".png")
    if not refs or not os.path.exists(ref):
        print("note: no stored reference for %s" % full, flush=True)
        return None
    half = path[:-4] + ".half.png"
    run("convert", path, "-resize", "50%", half)
    out = run("compare", "-metric", "AE", "-fuzz", _FUZZ, half, ref, path[:-4] + ".diff.png")
    # AE goes to standard error: the count of differing pixels ("1.2e+04" too).
    match = re.match(r"\s*([0-9.e+]+)", out.stderr)
    size = run("identify", "-format", "%w %h", ref).stdout.split()
    if not match or len(size) != 2:
        check(False, "%s compares with its reference (%s)" % (full, out.stderr.strip()[:200]))
        return None
    share = float(match.group(1)) / (int(size[0]) * int(size[1]))
    check(share <= max_differing, "%s matches its reference (%.2f%% of pixels differ)" % (full, share * 100))
    return share


def pixel(x, y):
    """The screen's colour at (x, y) as (r, g, b)."""
    out = run("import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-").stdout
    match = re.search(r"#([0-9A-Fa-f]{6})", out)
    value = int(match.group(1), 16)
    return (value >> 16, (value >> 8) & 0xFF, value & 0xFF)


def near(color, want, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(color, want))


# --- the app and its window ------------------------------------------------

def app_log_path():
    state = os.environ.get("XDG_STATE_HOME") or os.path.expanduser("~/.local/state")
    return os.path.join(state, "quillbarrow", "app.log")


def app_log_text():
    try:
        with open(app_log_path(), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class App:
    """The app's process, started with ARGS (or a whole command line);
    its standard error is kept in a file for a failure's report: a pipe
    nobody reads until the end would hold a sanitizer's long report, and
    the app with it, at exit."""

    def __init__(self, command, env=None):
        self.command = list(command)
        self.log_from = len(app_log_text())
        self.err = tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=self.err, env=env)

    def log_since_start(self):
        return app_log_text()[self.log_from:]

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(10)

    def stderr_tail(self):
        if self.running():
            return ""
        self.err.seek(0)
        full = self.err.read()
        # A sanitizer's report names its finding at the top.
        if len(full) <= 24000:
            return full
        return full[:12000] + "\n[...]\n" + full[-12000:]


def windows(name="Quillbarrow"):
    """The visible windows whose title holds NAME."""
    return run("xdotool", "search", "--onlyvisible", "--name", name).stdout.split()


def main_window(timeout=90):
    found = wait_for(lambda: windows("Quillbarrow VPN"), timeout)
    return found[0] if found else None


def geometry(window):
    """(x, y, width, height) of a window on the screen."""
    out = run("xdotool", "getwindowgeometry", "--shell", window).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def active(window):
    """Whether the window manager has WINDOW active (keys go to it)."""
    ids = {run("xdotool", "getactivewindow").stdout.strip(), run("xdotool", "getwindowfocus").stdout.strip()}
    return str(window) in ids


def focus(window, timeout=30):
    """Asks the window manager to activate WINDOW, then waits until it is
    active, as a user looks before typing: on a loaded machine the request
    takes effect seconds later, and keys sent before that go elsewhere.
    Whether it is active."""
    run("xdotool", "windowactivate", "--sync", window)
    run("xdotool", "windowfocus", "--sync", window)
    deadline = time.monotonic() + timeout
    while not active(window):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
        # A request the window manager has not acted on yet is asked again:
        # it is no input to the app.
        run("xdotool", "windowactivate", window)
    return True


# Each input given a second time, why, and whether the app had the first one.
RETRIES = []


def retried(what, app_had_it):
    """Counts an input given again. APP_HAD_IT: the first one reached a
    drawn, active window and the app did nothing with it, which no load of
    the machine explains: a failure. Otherwise the window was not active or
    not drawn yet (the machine's load); the retry is counted and shown."""
    RETRIES.append((what, app_had_it))
    print("retry %d: %s (%s)" % (len(RETRIES), what,
                                  "the app had the first one and ignored it" if app_had_it
                                  else "the window was not active or drawn yet"), flush=True)
    if app_had_it:
        check(False, "%s: the app had the input and ignored it" % what)


def report_retries():
    """The retries of this phase, one line, for the test's output."""
    load = sum(1 for _, app_had_it in RETRIES if not app_had_it)
    print("retries: %d (%d for the machine's load, %d the app ignored)" % (len(RETRIES), load, len(RETRIES) - load),
          flush=True)


def click_in(window, x, y):
    """A left click at (x, y) inside a window, from its top left corner."""
    run("xdotool", "mousemove", "--window", window, str(x), str(y))
    time.sleep(0.1)
    run("xdotool", "click", "1")


def keys(*names):
    for name in names:
        run("xdotool", "key", name)


def type_text(text):
    # The text on standard input: a password typed this way is on no
    # command line.
    subprocess.run(["xdotool", "type", "--delay", "20", "--file", "-"], input=text, capture_output=True,
                   text=True, timeout=20)


# The user name field's middle on the login page, from the window's top,
# and where the page's answer starts, below the password field.
LOGIN_USER_FIELD_Y = 133
LOGIN_PASSWORD_FIELD_Y = 176
LOGIN_BELOW_FIELDS = 190


def focus_user_field(window):
    """The login page's user name field focused, as a user starts: the
    window active first; a click into the field only when it does not
    show the focus by itself. Whether it shows it."""
    focus(window)
    settled(window, top=LOGIN_BELOW_FIELDS)
    if field_focused(window, LOGIN_USER_FIELD_Y):
        return True
    x = geometry(window)[2] // 2
    return input_step(window, "a click into the user name field", lambda _: click_in(window, x, LOGIN_USER_FIELD_Y),
                      lambda: field_focused(window, LOGIN_USER_FIELD_Y))


def _field_band(window, y):
    """The raw pixels of the login page's field centred at height Y: its
    border, its text and, for the password field, its eye button."""
    _, _, width, _ = geometry(window)
    return subprocess.run(["import", "-window", window, "-crop", "%dx%d+0+%d" % (width, 2 * _FIELD_HALF + 1,
                                                                                 y - _FIELD_HALF),
                           "+repage", "-depth", "8", "rgb:-"], capture_output=True, timeout=20).stdout


# Half the height of a login field's box, its border included.
_FIELD_HALF = 10


def field_focused(window, y):
    """Whether the login page's field at height Y shows the focus: its
    border green (an unfocused field is a grey box without one)."""
    raw = _field_band(window, y)
    green = sum(1 for i in range(0, len(raw) - 2, 3) if raw[i + 1] > raw[i] + 30 and raw[i + 1] > raw[i + 2] + 20)
    return green > 100


def field_ink(window, y):
    """How many dark pixels (typed text, a password's dots) the field at
    height Y shows in its left three quarters (the eye button stays
    out)."""
    raw = _field_band(window, y)
    _, _, width, _ = geometry(window)
    count = 0
    for i in range(0, len(raw) - 2, 3):
        if (i // 3) % width < width * 3 // 4 and max(raw[i], raw[i + 1], raw[i + 2]) < 110:
            count += 1
    return count


# A typed name or password shows at least this many more dark pixels than
# the empty field (its blinking cursor alone is far fewer).
_TYPED_INK = 40


def input_step(window, what, send, shown, timeout=10):
    """One input and what the app shows for it: the window first active
    (the window manager's answer, no input to the app), then SEND once,
    then until SHOWN() holds. When it does not: a window that stayed active
    throughout had the input and the app ignored it, a failure; one that
    lost the focus meanwhile (the machine's load) gets the input once more,
    counted. Whether the app showed it."""
    for attempt in range(2):
        had = focus(window)
        send(attempt)
        had = had and active(window)
        if wait_for(shown, timeout, 0.2):
            return True
        if attempt == 0:
            retried(what, had)
            if had:
                return False
    return False


def sign_in(window):
    """The lab user's name and password typed into the login page, then
    Enter, one input per step, each after the page shows what the one
    before did: the page drawn and still, the user name field focused (a
    click into it when it is not), the name in it, Enter's move to the
    password field, the password's dots, and Enter's answer below the
    fields. Whether each step showed."""
    if not check(bool(wait_for(lambda: login_button_drawn(window), 60, 0.25)), "the login page is drawn"):
        return False
    x = geometry(window)[2] // 2

    def typed(y, value):
        empty = field_ink(window, y)

        def send(attempt):
            if attempt:  # what a lost focus let through goes first
                keys("ctrl+a", "BackSpace")
            type_text(value)
        return send, lambda: field_ink(window, y) >= empty + _TYPED_INK

    if not focus_user_field(window):
        return check(False, "the user name field takes the focus")
    send, shown = typed(LOGIN_USER_FIELD_Y, os.environ["QB_LAB_USER"])
    if not input_step(window, "the user name typed", send, shown):
        return check(False, "the user name field shows the name typed")
    if not input_step(window, "Enter in the user name field", lambda _: keys("Return"),
                      lambda: field_focused(window, LOGIN_PASSWORD_FIELD_Y)):
        return check(False, "Enter in the user name field moves to the password field")
    send, shown = typed(LOGIN_PASSWORD_FIELD_Y, os.environ["QB_LAB_PASSWORD"])
    if not input_step(window, "the password typed", send, shown):
        return check(False, "the password field shows the password typed")
    # The answer (the busy button, an error, the next page) shows below the
    # fields.
    before = window_pixels(window, LOGIN_BELOW_FIELDS)
    if not input_step(window, "Enter in the password field", lambda _: keys("Return"),
                      lambda: window_pixels(window, LOGIN_BELOW_FIELDS) != before):
        return check(False, "Enter in the password field starts the sign-in")
    return True


def login_error_shown(window):
    """Whether the login page shows an answer's error: the "Log in" button
    has moved down for the text below the password field."""
    if login_button_drawn(window):
        return False
    _, _, width, _ = geometry(window)
    r, g, b = window_pixel(window, width // 2, LOGIN_BELOW_FIELDS + 65)
    return g > r + 15 and g > b + 15


# The app's log line of a sign-in that met the account client's time-out.
SIGN_IN_TIMED_OUT = "sign-in: AccountUnreachable(timeout)"


def sign_in_and_wait(window, tray, timeout=60):
    """sign_in, then until the tray offers Connect (signed in). A sign-in
    the service's answer did not finish within TIMEOUT is the app's fault,
    however loaded the machine (one HTTPS request), and so is one that met
    the account client's time-out: Log in is pressed once."""
    timeouts = app_log_text().count(SIGN_IN_TIMED_OUT)
    if not sign_in(window):
        return False
    started = time.monotonic()
    answer = wait_for(lambda: "in" if text("connect") in tray.labels() else
                      "error" if login_error_shown(window) else None, timeout, 0.25)
    if answer == "in":
        return True
    if answer != "error":
        return check(False, "the sign-in answered within %d s (%.1f s)" % (timeout, time.monotonic() - started))
    if app_log_text().count(SIGN_IN_TIMED_OUT) > timeouts:
        return check(False, "signed in: the sign-in met the account client's time-out (%s)" % SIGN_IN_TIMED_OUT)
    return check(False, "signed in: the login page shows an error")


# --- the tray item -----------------------------------------------------------

# The shield's body colours: green protected, amber on the way, grey not.
GREEN = (0x2E, 0x9D, 0x5B)


class Tray:
    def item_name(self):
        watcher = bus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface=PROPS)
        names = [str(i).split("/")[0] for i in items if bus().name_has_owner(str(i).split("/")[0])]
        return names[-1] if names else None

    def item(self):
        return bus().get_object(self.item_name(), "/StatusNotifierItem")

    def prop(self, name):
        return self.item().Get(ITEM_IFACE, name, dbus_interface=PROPS)

    def menu(self):
        path = self.prop("Menu")
        return dbus.Interface(bus().get_object(self.item_name(), path), MENU_IFACE)

    def layout(self):
        _, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"))
        return [(int(c[0]), str(c[1].get("label", ""))) for c in root[2]]

    def labels(self):
        return [label for _, label in self.layout()]

    def body_color(self):
        """The shield's colour at a point of its body, left of the mark."""
        width, height, data = max(self.prop("IconPixmap"), key=lambda p: p[0])
        x, y = width * 7 // 32, height * 9 // 32
        at = (y * width + x) * 4
        return tuple(int(b) for b in data[at + 1:at + 4])

    def connected(self):
        return near(self.body_color(), GREEN, 12)

    def click(self, label):
        ident = next(i for i, l in self.layout() if l == label)
        self.menu().Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def activate(self):
        dbus.Interface(self.item(), ITEM_IFACE).Activate(dbus.Int32(0), dbus.Int32(0))


def ping_through_tunnel():
    echo = os.environ.get("QB_LAB_ECHO")
    if echo:
        return check(run("ping", "-c", "1", "-W", "5", echo).returncode == 0, "a ping through the tunnel answers")
    return None


def quit_from_tray(app, tray):
    """Quit from the tray menu; the app must end with 0."""
    if tray.item_name():
        tray.click(text("quit"))
    code = app.wait_exit(30)
    if code is None:
        check(False, "the app ended after %s" % text("quit"))
    else:
        check(code == 0, "the app exits 0 after %s (%s)" % (text("quit"), code))
    return code


def check_app_log(log, sessions, what):
    """The app's log of one run (LOG): one start line, a setup line and one
    session-end line for each of SESSIONS connected sessions, and none of
    the user's name, password or the server's address in clear."""
    lines = log.splitlines()
    starts = [l for l in lines if "app start " in l]
    check(len(starts) == 1, "%s: the log has one start line (%d)" % (what, len(starts)))
    setups = [l for l in lines if "session setup complete" in l or "session setup still incomplete" in l]
    check(len(setups) >= sessions, "%s: the log has a setup line per session (%d for %d)" % (what, len(setups),
                                                                                          sessions))
    ends = [l for l in lines if "session end cause=" in l]
    check(len(ends) == sessions, "%s: the log has %d session-end line(s) (%d)" % (what, sessions, len(ends)))
    for name, secret in (("the password", os.environ.get("QB_LAB_PASSWORD")),
                         ("the user's name", os.environ.get("QB_LAB_USER")),
                         ("the server's address", os.environ.get("QB_LAB_SERVER_ADDR"))):
        if secret:
            found = [l for l in lines if secret in l]
            check(not found, "%s: the log does not hold %s%s" % (what, name, (": " + found[0][:300]) if found else ""))


def start_watcher():
    return start_watcher_stand_in(bus())


def start_on_login_page(app_path):
    """The tray watcher, then the app on a home without a login: its window
    on the screen and the login page drawn. (watcher, app, tray, window)."""
    watcher = start_watcher()
    app = App([app_path])
    tray = Tray()
    window = main_window()
    check(bool(window), "the app's window is on the screen")
    if window:
        # A slow build maps the window seconds before its first paint (black
        # and still): the page is up once its "Log in" button is drawn.
        check(bool(wait_for(lambda: login_button_drawn(window), 90, 0.5)), "the login page is drawn")
        # The user name field has the focus from the first show, its cursor
        # blinking.
        check(settled(window, top=LOGIN_BELOW_FIELDS), "the login page settles")
    return watcher, app, tray, window


def login_button_drawn(window):
    """Whether the "Log in" button's green shows right under the login
    page's password field."""
    r, g, b = window_pixel(window, geometry(window)[2] // 2, LOGIN_BELOW_FIELDS + 13)
    return g > r + 15 and g > b + 15


def report_failure_context(app):
    """On a failure: the app's standard error and the end of its log."""
    if not FAILURES:
        return
    if app is not None:
        app.kill()
        print(app.stderr_tail(), flush=True)
    print("--- the app's log\n" + app_log_text()[-4000:], flush=True)


# --- the main run: the main screen's buttons, the popover's rates, traffic
# through the tunnel, the settings page's rows ------------------------------

GREY = (0x8A, 0x8F, 0x98)
# The popover's fixed size; its rate row sits between the server switch and
# the open-app button, the download cell in its left half.
POPOVER_SIZE = (360, 560)
_RATE_ROW = (456, 492)
# A cell's ink (arrow and text) is 32 px wide with the dash, 64 with
# "0 kbps" (the first figure after the warm-up) and about 81 with a rate in
# Mbps ("1.6 Mbps"): the width tells the three apart whatever the digits.
RATE_FIGURE_WIDTH = 48
RATE_MBPS_WIDTH = 74

def popover_window(timeout=60):
    """The tray popover: the visible window of the popover's fixed size."""
    def find():
        return next((w for w in windows("Quillbarrow VPN") if geometry(w)[2:] == POPOVER_SIZE), None)
    return wait_for(find, timeout)


def window_pixel(window, x, y):
    """The colour at (x, y) of a window's own picture, as (r, g, b)."""
    out = run("import", "-window", window, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-").stdout
    match = re.search(r"#([0-9A-Fa-f]{6})", out)
    if not match:
        raise ValueError("no picture of window %s" % window)
    value = int(match.group(1), 16)
    return (value >> 16, (value >> 8) & 0xFF, value & 0xFF)


def ink_width(window, x, y, width, height):
    """The width of what is drawn in a box of a window on its background:
    the box trimmed of the colour of its corners."""
    box = subprocess.run(["import", "-window", window, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "png:-"],
                         capture_output=True, timeout=20).stdout
    out = subprocess.run(["convert", "png:-", "+repage", "-fuzz", "20%", "-trim", "-format", "%w %h", "info:"],
                         input=box, capture_output=True, timeout=20).stdout.split()
    # Nothing drawn: ImageMagick trims to a 1x1 image.
    return int(out[0]) if out and out[:2] != [b"1", b"1"] else 0


def on_popover(tray, read):
    """READ of the popover, opened again from the tray when it has hidden
    itself (it does when it loses the focus, which a loaded desktop can
    take from it); None when it does not show."""
    popover = popover_window(2)
    if not popover:
        # By design the popover hides when another window takes the focus;
        # a reopen is counted, not failed: the app did what it should.
        retried("the popover opened again from the tray (it had hidden itself)", False)
        tray.activate()
        popover = popover_window(10)
    return read(popover) if popover else None


def popover_rate_widths(window):
    """The ink widths of the popover's download and upload cells."""
    top, bottom = _RATE_ROW
    half = POPOVER_SIZE[0] // 2
    return [ink_width(window, left, top, half - 16, bottom - top) for left in (16, half)]


class EchoTraffic:
    """Data sent to the lab's echo service (tcp 7) and read back in a thread,
    so that the tunnel carries both ways until stop()."""

    def __init__(self, rate=200_000):
        import socket
        import threading
        self._stop = threading.Event()
        self._sock = socket.create_connection((os.environ["QB_LAB_ECHO"], 7), timeout=10)
        self._thread = threading.Thread(target=self._pump, args=(rate,), daemon=True)
        self._thread.start()

    def _pump(self, rate):
        block = b"q" * 16384
        try:
            while not self._stop.is_set():
                self._sock.sendall(block)
                got = 0
                while got < len(block):
                    chunk = self._sock.recv(len(block) - got)
                    if not chunk:
                        return
                    got += len(chunk)
                self._stop.wait(len(block) / rate)
        except OSError:
            pass

    def stop(self):
        self._stop.set()
        self._thread.join(15)
        self._sock.close()


def wheel(window, x, y, notches, down=True):
    """NOTCHES turns of the mouse wheel over (x, y) of a window."""
    run("xdotool", "mousemove", "--window", window, str(x), str(y))
    time.sleep(0.1)
    run("xdotool", "click", "--repeat", str(notches), "--delay", "15", "5" if down else "4")
    time.sleep(0.3)


def window_picture(window):
    """A window's own picture as raw pixels (no time stamp in them)."""
    return subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], capture_output=True,
                          timeout=20).stdout


def settled(window, timeout=15, quiet=0.6, top=0):
    """Waits until a window's picture stays the same for QUIET seconds (a
    page that is still filling in moves what is below); whether it did.
    With TOP, only the part from TOP pixels down counts (a focused field's
    blinking cursor above it never stays still)."""
    picture = (lambda: window_pixels(window, top)) if top else (lambda: window_picture(window))
    last = [picture(), time.monotonic()]

    def still():
        now = picture()
        if now != last[0]:
            last[:] = [now, time.monotonic()]
            return False
        return time.monotonic() - last[1] >= quiet
    return bool(wait_for(still, timeout, 0.25))


def card_bottom(window, x, height):
    """The lowest white row at column X of a window (the bottom edge of the
    last card of a page scrolled to its end), or None."""
    out = run("import", "-window", window, "-crop", "1x%d+%d+0" % (height, x), "-depth", "8", "txt:-").stdout
    white = [int(m.group(1)) for m in re.finditer(r"^0,(\d+):.*#FFFFFF", out, re.M)]
    return max(white) if white else None


# --- bad input runs (lab_faults.py) --------------------------------------------
# The app's preferences file, the window's own pixels (one, all, settling
# after a change, how many of a colour), a close request through the window
# manager, and the bus's names (tray items, what it can start).


def prefs_path():
    """The preferences file as the app finds it (XDG_DATA_HOME, else
    ~/.local/share)."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if not data.startswith("/"):
        data = os.path.expanduser("~/.local/share")
    return os.path.join(data, "quillbarrow", "preferences.json")


def json_file_state(path):
    """"absent", "object" (a JSON object) or "damaged" for a file."""
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except FileNotFoundError:
        return "absent"
    except (OSError, ValueError):
        return "damaged"
    return "object" if isinstance(value, dict) else "damaged"


def window_pixels(window, top=0):
    """The window's own pixels (raw RGB, taken from the window itself, so
    no frame offset counts), from TOP pixels below its top edge down (a
    field's blinking cursor above TOP does not count)."""
    _, _, width, height = geometry(window)
    return subprocess.run(["import", "-window", window, "-crop", "%dx%d+0+%d" % (width, height - top, top), "+repage",
                           "-depth", "8", "rgb:-"], capture_output=True, timeout=20).stdout


def wait_changed_and_settled(window, before, timeout=30.0, quiet=1.0, top=0):
    """Waits until the window's pixels (from TOP down) differ from BEFORE
    and then stay the same for QUIET seconds (an animation, a spinner
    over); whether they did within TIMEOUT."""
    deadline = time.monotonic() + timeout
    last, since = before, time.monotonic()
    while time.monotonic() < deadline:
        now = window_pixels(window, top)
        if now != last:
            last, since = now, time.monotonic()
        elif last != before and time.monotonic() - since >= quiet:
            return True
        time.sleep(0.1)
    return False


def close_window(window, closed=None, timeout=30):
    """Alt+F4 on the window once it is active: the window manager's close
    request, as a user closes it. With CLOSED (a test of the result), until
    it holds or TIMEOUT; a press that came while the window was not active
    is given again (counted), one the active window had and ignored fails."""
    deadline = time.monotonic() + timeout
    while True:
        kept = focus(window)
        keys("alt+F4")
        kept = kept and active(window)
        if closed is None or wait_for(closed, 10 if kept else 3):
            return
        if time.monotonic() > deadline:
            return
        retried("Alt+F4 pressed again: the window stayed", kept)
        if kept:
            return


def bus_daemon():
    """The session bus's own interface (its names, those it can start)."""
    return dbus.Interface(bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")


def tray_items_on_bus():
    """The bus names of tray items (the StatusNotifierItem-PID-N names)."""
    return [str(n) for n in bus_daemon().ListNames() if str(n).startswith("org.kde.StatusNotifierItem-")]


def pixels_near(raw, want, tolerance=24):
    """How many pixels of raw RGB bytes are near the colour WANT."""
    return sum(1 for i in range(0, len(raw) - 2, 3)
               if abs(raw[i] - want[0]) <= tolerance and abs(raw[i + 1] - want[1]) <= tolerance
               and abs(raw[i + 2] - want[2]) <= tolerance)
# --- restarts: desktop entries as a launcher reads them, the autostart
# folder, the preferences file and the settings page's switches -------------

SHIPPED_DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging",
                                     "desktop", "quillbarrow-app.desktop")
OUR_AUTOSTART_NAME = "quillbarrow-app.desktop"


def autostart_dir():
    """$XDG_CONFIG_HOME/autostart when that is an absolute path, else
    ~/.config/autostart."""
    config = os.environ.get("XDG_CONFIG_HOME", "")
    if not config.startswith("/"):
        config = os.path.expanduser("~/.config")
    return os.path.join(config, "autostart")


def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def desktop_entry_value(entry_text, key):
    """KEY's value in the [Desktop Entry] group, its escapes (\\s \\n \\t
    \\r \\\\) undone; None when the group has no such key."""
    group = None
    for line in entry_text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            group = line
            continue
        name, sep, value = line.partition("=")
        if sep and group == "[Desktop Entry]" and name.strip() == key:
            escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
            return re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(0)), value.strip())
    return None


def desktop_exec_argv(value):
    """An Exec value split into arguments as a launcher splits it: blanks
    separate, double quotes group, and inside them a backslash escapes
    " ` $ and itself. A field code (%f, %u...) or an open quote is a
    ValueError: these entries have none."""
    args, word, quoted, started = [], [], False, False
    i = 0
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            word.append(value[i + 1])
            i += 2
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if word or started:
                args.append("".join(word))
            word, started = [], False
        else:
            word.append(c)
        i += 1
    if quoted:
        raise ValueError("an open quote in %r" % value)
    if word or started:
        args.append("".join(word))
    for arg in args:
        if "%" in arg.replace("%%", ""):
            raise ValueError("a field code in %r" % value)
    return [arg.replace("%%", "%") for arg in args]


def launcher_env(app_dir):
    """The session's environment with APP_DIR first on PATH, so the entry's
    "quillbarrow-app" is the built one."""
    env = dict(os.environ)
    env["PATH"] = app_dir + os.pathsep + env.get("PATH", "")
    return env


def preferences():
    """The app's preferences file as JSON (an empty dict when unreadable)."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if not data.startswith("/"):
        data = os.path.expanduser("~/.local/share")
    import json
    try:
        with open(os.path.join(data, "quillbarrow", "preferences.json"), encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def preference(name):
    """A stored preference by its name, whatever prefix the file's keys carry."""
    for key, value in preferences().items():
        if key == name or key.endswith("." + name):
            return value
    return None


def window_rgb(window):
    """The window's content as (width, height, bytes RGB)."""
    out = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], capture_output=True, timeout=20)
    data = out.stdout
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6":
        raise ValueError("not a PPM picture")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:at + 1 + width * height * 3]


def _switch_pixel(rgb):
    """A pixel of a switch: the on track's green, or the off track's dark
    outline and thumb."""
    r, g, b = rgb
    return (g > r + 40 and g > b + 20) or (r + g + b) < 330


# A switch is 52 by 32 with its track 2 inside; the settings page puts it at
# the right of its row, 84 from the window's right edge to its middle with
# the page's scroll bar. The page scrolls under a title bar 40 high.
SWITCH_FROM_RIGHT = 84
SETTINGS_TOP = 40


def find_switches(window):
    """The settings page's switches wholly in view: (middle y, on) from the
    top, in window coordinates."""
    width, height, data = window_rgb(window)
    x = width - SWITCH_FROM_RIGHT
    column = [tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for y in range(height)]
    found, y = [], SETTINGS_TOP
    while y < height - 4:
        if not _switch_pixel(column[y]):
            y += 1
            continue
        end = y
        for probe in range(y, min(y + 34, height)):
            if _switch_pixel(column[probe]):
                end = probe
        span = column[y:end + 1]
        if 24 <= end - y + 1 <= 34 and y > SETTINGS_TOP and end < height - 5:
            green = sum(1 for r, g, b in span if g > r + 40 and g > b + 20)
            found.append(((y + end) // 2, green * 2 > len(span)))
        y = end + 1
    return found


def scroll(window, notches):
    """The mouse wheel over the middle of the window, NOTCHES down (up
    when negative)."""
    _, _, width, height = geometry(window)
    run("xdotool", "mousemove", "--window", window, str(width // 2), str(height // 2))
    for _ in range(abs(notches)):
        run("xdotool", "click", "5" if notches > 0 else "4")
    time.sleep(0.6)


def settings_switch_map(window, wanted):
    """Scrolls the settings page from its top until WANTED switches are
    known, in page order: [(page y, on)], and the page's scroll offset now.
    Each scroll's offset is measured: the shift that lines up the switches
    seen before and after it."""
    page, offset = [], 0
    for y, on in find_switches(window):
        page.append([y, on])
    for _ in range(12):
        if len(page) >= wanted:
            break
        scroll(window, 3)
        seen = find_switches(window)
        shifts = {}
        for known in page:
            for y, _ in seen:
                shift = known[0] - offset - y
                if shift >= 0:
                    shifts[shift] = shifts.get(shift, 0) + 1
        if not seen or not shifts:
            break
        best = max(shifts, key=lambda s: (shifts[s], -s))
        offset += best
        for y, on in seen:
            match = [k for k in page if abs(k[0] - (y + offset)) <= 3]
            if match:
                match[0][1] = on
            else:
                page.append([y + offset, on])
        page.sort()
    return page, offset


def open_settings(window):
    """The main screen's settings button, at its top right."""
    width = geometry(window)[2]
    focus(window)
    click_in(window, width - 33, 28)
