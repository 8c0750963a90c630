"""The desktop benchmark's phase (app_bench.sh): signed in, the main
screen's round power button clicked with xdotool, once unmeasured and then
QB_LAB_BENCH_RUNS times, each run's time from the click to connected; then
the app's resident memory idle connected and idle disconnected.

The time runs on the wall clock (CLOCK_REALTIME) at both ends: the driver
reads it right before the click, and the app stamps its log line "engine:
connecting -> connected" with it (microseconds) when the helper's
connected status reaches it, the same status at which `qbctl wait`
returns. One clock, one host, no polling between: the stamp is the fair
end. The tray's green shield is timed too (polled every 20 ms over D-Bus):
what a user sees, a little later.

Prints "bench: NAME VALUE" lines for app_bench.sh: app-log-ms,
app-tray-ms and app-start-ms (to the log's "-> connecting": what the app
does before the helper's connect, the plan from the server directory) once
per measured run; rss-connected-kb, rss-disconnected-kb.

Then, still connected, the app's idle cost beside the least Qt window with
a tray icon (qb_app_min_window, built beside the app) started in the same
desktop: QB_LAB_BENCH_IDLE_RUNS times (default 3) a stretch of
QB_LAB_BENCH_IDLE seconds (default 60) with the main window shown and one
with it closed to the tray (the bare window then is closed to its tray
icon too, after its first frame). Each stretch's CPU is the process's user and system time of
/proc/PID/stat (all its threads, also those that ended meanwhile), in
per cent of one core; its memory VmRSS and RssAnon at the stretch's end.
Prints "bench: idle-WHAT-PROGRAM-FIGURE VALUE" lines (WHAT shown or
hidden, PROGRAM app or floor, FIGURE cpu-pct, rss-kb, anon-kb), one per
stretch."""

import calendar
import os
import re
import subprocess
import time

from lab_desktop import app_log_text, check, close_window, geometry, quit_from_tray, report_failure_context, run, \
    settled, shot, sign_in_and_wait, start_on_login_page, text, wait_for, windows

# Seconds the app is left alone before its memory is read.
BENCH_SETTLE = float(os.environ.get("QB_LAB_BENCH_SETTLE", "10"))
# The idle stretches: how many of each kind, and their length in seconds.
BENCH_IDLE_RUNS = int(os.environ.get("QB_LAB_BENCH_IDLE_RUNS", "3"))
BENCH_IDLE = float(os.environ.get("QB_LAB_BENCH_IDLE", "60"))
_BENCH_STAMP = r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z "
_BENCH_CONNECTED = re.compile(_BENCH_STAMP + r"engine: \w+ -> connected\b", re.M)
_BENCH_CONNECTING = re.compile(_BENCH_STAMP + r"engine: \w+ -> connecting\b", re.M)


def bench_figure(name, value):
    print("bench: %s %s" % (name, value), flush=True)


def bench_stamp_seconds(log, line=_BENCH_CONNECTED):
    """The wall-clock seconds of the first LINE (default "-> connected") of LOG."""
    match = line.search(log)
    if not match:
        return None
    return calendar.timegm(time.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S")) + float(match.group(2) or 0)


def bench_button_point(window):
    """The power button's centre inside the window: the narrow layout of the
    default window (420 by 643 on the lab's screen) centres it across, a
    little below the middle (diameter about 140)."""
    _, _, width, height = geometry(window)
    return width // 2, height * 54 // 100


def bench_rss_kb(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def bench_status_kb(pid, field):
    """The FIELD ("VmRSS", "RssAnon") of /proc/PID/status in kB, or None."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def bench_cpu_seconds(pid):
    """The user and system time of the whole process so far, in seconds."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench_idle_stretch(pids, seconds):
    """Each process's CPU over SECONDS of wall-clock time, in per cent of
    one core."""
    before = {name: bench_cpu_seconds(pid) for name, pid in pids.items()}
    started = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - started
    return {name: 100 * (bench_cpu_seconds(pid) - before[name]) / wall for name, pid in pids.items()}


def bench_floor_start(hidden):
    """The bare window with a tray icon, beside the app (hidden: closed to
    its tray icon after its first frame); None when it is not built."""
    path = os.path.join(os.path.dirname(BENCH_APP[0]), "qb_app_min_window")
    if not os.access(path, os.X_OK):
        return None
    env = dict(os.environ)
    if hidden:
        env["QB_BENCH_HIDDEN"] = "1"
    return subprocess.Popen([path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def bench_floor_stop(floor):
    floor.terminate()
    try:
        floor.wait(10)
    except subprocess.TimeoutExpired:
        floor.kill()
        floor.wait(10)


def bench_idle_one(app, what):
    """One stretch of the app as it is (WHAT: shown or hidden) beside the
    bare window started for it; its figures printed. False when the bare
    window could not run."""
    floor = bench_floor_start(what == "hidden")
    if floor is None:
        check(False, "qb_app_min_window is built beside the app")
        return False
    # Both settle: the bare window's start, the app's last repaint.
    time.sleep(5)
    if floor.poll() is not None:
        check(False, "the bare window runs (it ended with %s)" % floor.returncode)
        return False
    pids = {"app": app.proc.pid, "floor": floor.pid}
    cpu = bench_idle_stretch(pids, BENCH_IDLE)
    for name, pid in pids.items():
        bench_figure("idle-%s-%s-cpu-pct" % (what, name), "%.3f" % cpu[name])
        bench_figure("idle-%s-%s-rss-kb" % (what, name), bench_status_kb(pid, "VmRSS"))
        bench_figure("idle-%s-%s-anon-kb" % (what, name), bench_status_kb(pid, "RssAnon"))
    print("idle %s %.0f s: app %.3f %% of a core, the bare window %.3f %%" % (what, BENCH_IDLE, cpu["app"],
                                                                              cpu["floor"]), flush=True)
    # Its tray item goes before the app's tray is used again.
    bench_floor_stop(floor)
    return True


def bench_idle(app, window, tray):
    """The idle stretches, connected: the main window shown, then closed to
    the tray, IDLE_RUNS times; the window shown again at the end."""
    for _ in range(BENCH_IDLE_RUNS):
        settled(window, 30)
        if not bench_idle_one(app, "shown"):
            return False
        close_window(window, lambda: not windows("Quillbarrow VPN"))
        if not check(not windows("Quillbarrow VPN"), "the main window closed to the tray"):
            return False
        if not bench_idle_one(app, "hidden"):
            return False
        wait_for(lambda: tray.item_name() is not None, 10)
        tray.click(text("openApp"))
        if not check(bool(wait_for(lambda: windows("Quillbarrow VPN"), 30)),
                     "%s from the tray shows the main window again" % text("openApp")):
            return False
    return True


def bench_click_connect(window, tray):
    """One click on the power button; (log ms, tray ms) to connected, or
    None when the click started no connect or none came."""
    x, y = bench_button_point(window)
    run("xdotool", "mousemove", "--window", window, str(x), str(y))
    time.sleep(0.2)
    log_from = len(app_log_text())
    clicked = time.time()
    run("xdotool", "click", "1")
    seen = wait_for(tray.connected, 120, step=0.02)
    tray_ms = (time.time() - clicked) * 1000
    log = app_log_text()[log_from:]
    starting = bench_stamp_seconds(log, _BENCH_CONNECTING)
    if not seen:
        check(False, "the power button at (%d, %d) connects (%s)" % (x, y, "started, not connected" if starting
                                                                      else "no connect started"))
        shot("bench-click-failed", compare=False)
        return None
    stamp = wait_for(lambda: bench_stamp_seconds(app_log_text()[log_from:]), 10)
    if not check(stamp is not None and starting is not None,
                 "the log stamps the connect (engine: ... -> connecting, then -> connected)"):
        return None
    return (stamp - clicked) * 1000, tray_ms, (starting - clicked) * 1000


def bench_disconnect(tray):
    tray.click(text("disconnect"))
    return check(bool(wait_for(lambda: text("connect") in tray.labels() and not tray.connected(), 60)),
                 "disconnected from the tray menu")


def bench_memory(app, what):
    time.sleep(BENCH_SETTLE)
    rss = bench_rss_kb(app.proc.pid)
    check(rss is not None and rss > 0, "the app's resident memory read %s (%s kB)" % (what, rss))
    return rss


def bench_runs(app, window, tray, runs):
    """The unmeasured run, then RUNS measured ones; the last stays connected.
    The count of connected sessions."""
    sessions = 0
    for number in range(runs + 1):
        if number and not bench_disconnect(tray):
            break
        times = bench_click_connect(window, tray)
        if times is None:
            break
        sessions += 1
        if number:
            print("run %d: %d ms to the log's connected line, %d ms to the tray's shield, %d ms to connecting" %
                  ((number,) + times), flush=True)
            for name, ms in zip(("app-log-ms", "app-tray-ms", "app-start-ms"), times):
                bench_figure(name, int(round(ms)))
    check(sessions == runs + 1, "%d connects from the power button (%d)" % (runs + 1, sessions))
    return sessions


# The app's command line, for the bare window's path beside it.
BENCH_APP = [""]


def connect(app_path):
    BENCH_APP[0] = app_path
    runs = int(os.environ.get("QB_LAB_BENCH_RUNS", "5"))
    watcher, app, tray, window = start_on_login_page(app_path)
    signed_in = bool(window) and sign_in_and_wait(window, tray)
    check(bool(signed_in), "signed in: the tray offers %s" % text("connect"))
    sessions = 0
    if window and signed_in:
        time.sleep(1.0)
        sessions = bench_runs(app, window, tray, runs)
        if sessions == runs + 1:
            bench_figure("rss-connected-kb", bench_memory(app, "idle connected"))
            if BENCH_IDLE_RUNS > 0:
                check(bench_idle(app, window, tray), "the idle stretches ran")
            if bench_disconnect(tray):
                bench_figure("rss-disconnected-kb", bench_memory(app, "idle disconnected"))
    quit_from_tray(app, tray)
    # Short sessions end before their setup line: only the ends are counted.
    log = app.log_since_start()
    check(log.count("app start ") == 1, "the benchmark run: the log has one start line")
    ends = log.count("session end cause=user ")
    check(ends == sessions, "the benchmark run: the log has %d session-end lines by the user (%d)" % (sessions, ends))
    watcher.terminate()
    report_failure_context(app)
