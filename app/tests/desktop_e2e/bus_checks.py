"""What the desktop tier's D-Bus scripts share: a check that prints its
result and counts the failures, and a wait for a condition that a bus call
may not answer yet."""

import time

import dbus

FAILURES = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def wait_for(fn, timeout=20.0, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = fn()
        except dbus.DBusException:
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)
