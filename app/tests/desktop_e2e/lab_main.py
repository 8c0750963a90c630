"""The main desktop run: the first start signs in, connects, shows the tray
and the popover, and disconnects again."""

import os
import time

from lab_desktop import App, Tray, check, check_app_log, main_window, ping_through_tunnel, quit_from_tray, report_failure_context, \
    shot, sign_in, start_watcher, text, wait_for


def first_start(app_path):
    watcher = start_watcher()
    app = App([app_path])
    tray = Tray()
    window = main_window()
    check(bool(window), "the app's window is on the screen")
    time.sleep(1.0)
    shot("login")
    if window:
        sign_in(window)
    signed_in = wait_for(lambda: text("connect") in tray.labels(), 60)
    check(bool(signed_in), "signed in: the tray offers %s (%s)" % (text("connect"), tray.labels() if tray.item_name()
                                                                  else "no item"))
    time.sleep(1.0)
    shot("main-disconnected")
    if signed_in:
        tray.click(text("connect"))
        connected = wait_for(tray.connected, 120)
        check(bool(connected), "connected: the tray icon reads connected (%s)" % (tray.body_color(),))
        check(text("disconnect") in tray.labels(), "connected: the tray menu reads %s" % text("disconnect"))
        if connected:
            ping_through_tunnel()
            check(bool(wait_for(lambda: "session setup " in app.log_since_start(), 60)),
                  "connected: the session's setup line is in the log")
            time.sleep(2.0)
            shot("main-connected")
            tray.activate()
            time.sleep(1.5)
            shot("popover-connected")
            tray.click(text("disconnect"))
            check(bool(wait_for(lambda: text("connect") in tray.labels(), 60)), "disconnected from the tray menu")
            shot("main-after-disconnect")
    quit_from_tray(app, tray)
    check_app_log(app.log_since_start(), 1, "the first start")
    watcher.terminate()
    report_failure_context(app)
