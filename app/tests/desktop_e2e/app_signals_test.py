#!/usr/bin/env python3
"""The app's end on a signal, on a display and session bus of its own.

The stand (the real start-up and shell over a scripted engine) is connected
and then sent SIGTERM, SIGINT or SIGHUP: each quits the way the tray's Quit
does (the disconnect waited for, one line in the log, exit 0). The real app
is started with its console a pipe nobody reads: it keeps running and
logging, and SIGTERM ends it with exit 0, also when it comes in the
start's first moments or while its trust store's read runs; started as an ordinary user, its files in /proc
belong to root (it is not dumpable).

Arguments: the stand and the app. Run under dbus-run-session and
run_under_xvfb.sh."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STAND, APP = sys.argv[1], sys.argv[2]
FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def bus_call(dest, path, method, *args):
    cmd = ["dbus-send", "--session", "--print-reply", "--dest=" + dest, path, method] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=10)


def name_owned(name):
    r = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:" + name)
    return r.returncode == 0 and "boolean true" in r.stdout


def environment(home):
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config",
               XDG_DATA_HOME=home + "/data", LANG="en_US.UTF-8", LC_ALL="")
    return env


def log_of(home):
    try:
        with open(home + "/state/quillbarrow/app.log", encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def stand_run(scratch, sig):
    name = signal.Signals(sig).name
    home = os.path.join(scratch, "stand-" + name)
    env = environment(home)
    env.update(QB_STAND_LOGGED_IN="1", QB_STAND_DISCONNECT_MS="1500")
    proc = subprocess.Popen([STAND], env=env, stdout=subprocess.PIPE, text=True)
    try:
        check(wait_for(lambda: name_owned("net.quillbarrow.TestStand"), 20), name + ": the stand is on the bus")
        check(wait_for(lambda: "desktop shell:" in log_of(home), 20), name + ": the shell started")
        bus_call("net.quillbarrow.TestStand", "/stand", "net.quillbarrow.TestStand.EngineStatus", "string:connected")
        check(wait_for(lambda: "-> connected" in log_of(home), 10), name + ": the controller is connected")
        t0 = time.monotonic()
        proc.send_signal(sig)
        try:
            code = proc.wait(15)
        except subprocess.TimeoutExpired:
            code = None
            stop(proc)  # its output ends only with it
        took = time.monotonic() - t0
        out = proc.stdout.read()
        check(code == 0, "%s: the app ended with 0 (%r)" % (name, code))
        check(1.0 <= took <= 11.0, "%s: the disconnect was waited for (1.5 s here, at most 10 s): %.2f s" % (name, took))
        check("exit 0 disconnects 1\n" in out, "%s: one disconnect before the end: %r" % (name, out[-200:]))
        check(log_of(home).count("quit from " + name) == 1, name + ": one quit line in the log")
        check(wait_for(lambda: not name_owned("net.quillbarrow.TestStand"), 10), name + ": the stand left the bus")
    finally:
        stop(proc)


def app_run(scratch):
    home = os.path.join(scratch, "app")
    env = environment(home)
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody reads the console: every write to it fails
    with open(os.path.join(scratch, "app.err"), "w") as err:
        proc = subprocess.Popen([APP], env=env, stdout=write_end, stderr=err)
    os.close(write_end)
    try:
        check(wait_for(lambda: "app start " in log_of(home), 20), "app: the start line reached the log")
        check(wait_for(lambda: "desktop shell" in log_of(home), 30), "app: the start-up went on to the shell")
        check(proc.poll() is None, "app: still running with its console gone (%r)" % proc.returncode)
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "app: SIGTERM ended it with 0 (%r, 141 is SIGPIPE)" % code)
        check("quit from SIGTERM" in log_of(home), "app: the quit is logged")
    finally:
        stop(proc)


def reader_of(fifo, timeout):
    """The write end of `fifo` once a reader has it open, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.02)
    return None


def trust_read_runs(scratch):
    """A quit while the trust store's read still runs (it starts after the
    first frame and cannot be stopped; on a busy machine a sanitized read
    takes seconds): the system's bundle is a pipe the test holds. A read that
    never ends does not hold the exit; a read inside OpenSSL while the
    process ends has nothing freed under it (a sanitizer's report would end
    the app with another code, or hang it)."""
    with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
        bundle = f.read()
    for part, what in ((b"", "a read that never ends"), (bundle[:48000], "a read inside OpenSSL")):
        home = os.path.join(scratch, "trust-%d" % len(part))
        fifo = home + ".pem"
        os.mkfifo(fifo)
        env = dict(environment(home), SSL_CERT_FILE=fifo)
        proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        writer = None
        try:
            writer = reader_of(fifo, 60)
            if not check(writer is not None, "app: %s: the read began" % what):
                continue
            if part:
                os.write(writer, part)  # within the pipe's room: the read goes on with it
            t0 = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(15)
            except subprocess.TimeoutExpired:
                code = None
            took = time.monotonic() - t0
            check(code == 0, "app: %s: SIGTERM ended it with 0 (%r)" % (what, code))
            # The disconnect-free quit takes well under a second; waiting for
            # the read took 10 s.
            check(took < 6.0, "app: %s: the exit did not wait for it: %.2f s" % (what, took))
        finally:
            if writer is not None:
                os.close(writer)
            stop(proc)


def early_runs(scratch):
    """SIGTERM at the start's first moments (a log-out right after the
    log-in's autostart): while the start-up's core steps still wait on the
    helper, the device facts and the keyring. Each run ends with 0."""
    codes = []
    for i, delay in enumerate((0, 0, 0.001, 0.002, 0.003, 0.005, 0.008, 0.012, 0.02, 0.03, 0.05, 0.1)):
        home = os.path.join(scratch, "early-%d" % i)
        proc = subprocess.Popen([APP], env=environment(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            started = wait_for(lambda: "app start " in log_of(home) or proc.poll() is not None, 30, step=0.001)
            if started and proc.poll() is None:
                time.sleep(delay)  # the moment of the signal, not a wait for a state
                proc.send_signal(signal.SIGTERM)
            try:
                codes.append(proc.wait(20))
            except subprocess.TimeoutExpired:
                codes.append(None)
        finally:
            stop(proc)
    check(all(code == 0 for code in codes),
          "app: SIGTERM in the start's first moments ends it with 0 each time (%r, -11 is SIGSEGV)" % codes)


def proc_owner(pid):
    try:
        return os.stat("/proc/%d/status" % pid).st_uid
    except OSError:
        return None


def undumpable_run():
    """The files of an undumpable process in /proc belong to root, whoever
    runs it: the app as an ordinary user (nobody when the test is root)."""
    home = tempfile.mkdtemp(prefix="qb-app-nobody-")
    try:
        env = environment(home)
        command = [APP]
        user = os.geteuid()
        if user == 0:
            user = 65534
            os.chown(home, user, user)
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", APP]
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Running (an ended process's files belong to root too) and past
            # its start line.
            check(wait_for(lambda: "app start " in log_of(home), 20) and proc.poll() is None,
                  "app: runs as user %d" % user)
            owner = proc_owner(proc.pid)
            check(owner == 0 and proc.poll() is None,
                  "app: not dumpable (its /proc files belong to root, not to user %r)" % owner)
        finally:
            stop(proc)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if not shutil.which("dbus-send") or (os.geteuid() == 0 and not shutil.which("setpriv")):
        return 77
    with tempfile.TemporaryDirectory(prefix="qb-app-signals-") as scratch:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            stand_run(scratch, sig)
        app_run(scratch)
        trust_read_runs(scratch)
        early_runs(scratch)
    undumpable_run()
    print("%d failure(s)" % len(FAILURES), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
