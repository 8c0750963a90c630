"""The restarts of the main desktop run, over the home the first start left
(its login in the keyring): the start-up settings turned on in the settings
page, the app started from its autostart entry's Exec line (only the tray,
one auto-connect, quit while connected) and from the shipped desktop
entry's (the window, auto-connect, "Start at login" off again)."""

import os
import shutil
import time

from lab_desktop import OUR_AUTOSTART_NAME, SHIPPED_DESKTOP_ENTRY, SWITCH_FROM_RIGHT, App, Tray, autostart_dir, check, \
    check_app_log, click_in, desktop_entry_value, desktop_exec_argv, find_switches, geometry, launcher_env, \
    main_window, on_popover, open_settings, ping_through_tunnel, preference, quit_from_tray, read_file, \
    report_failure_context, retried, run, scroll, settings_switch_map, settled, shot, start_watcher, text, wait_for, \
    windows

# Someone else's entry in the same folder: ours must never touch it.
RESTART_OTHER_ENTRY = "lab-other-tool.desktop"
RESTART_OTHER_TEXT = "[Desktop Entry]\nType=Application\nName=Other tool\nExec=true --from-the-lab\n"
# The Connection card's switches, from the top: kill switch, malware
# protection, proxy fallback, proxy detection, then these two.
RESTART_AUTO_CONNECT = 4
RESTART_START_AT_LOGIN = 5
# What the first start left: kill switch and malware protection off, both
# proxy switches on.
RESTART_FIRST_FOUR = [False, False, True, True]
CONNECTING = "engine: disconnected -> connecting"


def restart_our_entry():
    return os.path.join(autostart_dir(), OUR_AUTOSTART_NAME)


def restart_other_entry():
    return os.path.join(autostart_dir(), RESTART_OTHER_ENTRY)


def restart_other_untouched(what):
    check(read_file(restart_other_entry()) == RESTART_OTHER_TEXT, "%s: the hand-made entry %s is untouched" %
          (what, RESTART_OTHER_ENTRY))


def restart_signed_in(tray):
    """Signed in straight away: the tray menu has the quick panel and a
    connect or a disconnect (signed out it has neither, only a disabled
    "log in to connect")."""
    def signed_in():
        labels = tray.labels()
        return text("quickPanel") in labels and (text("connect") in labels or text("disconnect") in labels)
    found = wait_for(signed_in, 60)
    check(bool(found), "signed in from the keyring: the tray menu has %s and %s or %s (%s)" %
          (text("quickPanel"), text("connect"), text("disconnect"), tray.labels() if tray.item_name() else "no item"))
    return bool(found)


# How long the settings page must stay still before its switches are
# mapped: it fills in after it opens (the servers' latencies, measured on
# each open), and every line that comes moves the switches below it.
RESTART_PAGE_QUIET = 3.0


def restart_settings_switches(window, what, opened=False):
    """Opens the settings page (unless OPENED: it is open, scrolled to its
    top) and, once it is still, finds its switches; None when they are not
    the ones expected."""
    if not opened:
        open_settings(window)
    # The main screen has no switch: two in view is the settings page.
    if not check(bool(wait_for(lambda: len(find_switches(window)) >= 2, 30, 0.3)),
                 "%s: the settings page opens" % what):
        return None
    settled(window, 60, RESTART_PAGE_QUIET)
    page, offset = settings_switch_map(window, RESTART_START_AT_LOGIN + 1)
    states = [on for _, on in page]
    print("settings switches (page y, on): %s, scrolled by %d" % (page, offset), flush=True)
    if not check(len(page) > RESTART_START_AT_LOGIN and states[:4] == RESTART_FIRST_FOUR,
                 "%s: the settings page shows its switches as the first start left them (%s)" % (what, states)):
        return None
    return page, offset


RESTART_SHIFT = 30
# A switch seen this far from where it was clicked had moved: its half height.
SWITCH_MOVED = 12


def restart_toggle(window, switches, index, want, name, stored):
    """Clicks switch INDEX of the page; true when it then reads WANT.
    STORED() is what the app holds for it (its file, its preference): the
    switch must read that before it is clicked, or the page has moved since
    it was mapped (a late line above), or it shows a stale state; the page
    is mapped once more then, counted, and a switch that still disagrees
    fails. Nothing is clicked when the app holds WANT already."""
    width = geometry(window)[2]
    # The switch nearest to where the map puts it: a line above that fills
    # in late moves the page by a line, while the switches are over 60
    # pixels apart.
    def current(mapped):
        page, offset = mapped
        expected = page[index][0] - offset
        seen = [s for s in find_switches(window) if abs(s[0] - expected) <= RESTART_SHIFT]
        return min(seen, key=lambda s: abs(s[0] - expected)) if seen else None

    mapped = switches
    for look in range(2):
        settled(window, 20)
        found = wait_for(lambda: current(mapped), 10, 0.3)
        if not found:
            return check(False, "%s: its switch is in view" % name)
        if wait_for(lambda: (current(mapped) or (0, None))[1] == stored(), 10, 0.3):
            break
        if look == 0:
            # Not an input: the page read again from its top.
            retried("%s: the settings page mapped again (its switch read %s, the app holds %s)" %
                    (name, "on" if found[1] else "off", "on" if stored() else "off"), False)
            scroll(window, -30)
            mapped = restart_settings_switches(window, name, opened=True)
            if not mapped:
                return False
            continue
        return check(False, "%s: its switch reads what the app holds (%s)" % (name, "on" if stored() else "off"))
    if stored() == want:
        return check(True, "%s: already %s" % (name, "on" if want else "off"))
    # One click, on a still page (it redraws after the previous switch's
    # change), at the switch just read.
    still = settled(window, 20)
    found = current(mapped)
    if not found:
        return check(False, "%s: its switch is in view" % name)
    click_in(window, width - SWITCH_FROM_RIGHT, found[0])
    turned = wait_for(lambda: (current(mapped) or (0, not want))[1] == want, 10, 0.3)
    if not turned:
        # A click on a still, active page that did not turn it: the app had
        # it. Unless the page moved under it (a line above that filled in
        # late: the click met the row beside the switch, not the switch).
        now = current(mapped)
        moved = now is not None and abs(now[0] - found[0]) > SWITCH_MOVED
        retried("%s: its switch clicked again%s" %
                (name, " (the page moved by %d px under the click)" % (now[0] - found[0]) if moved else ""),
                still and not moved)
        if moved:
            still = False
        if not still:
            settled(window, 20)
            found = current(mapped)
            if found:
                click_in(window, width - SWITCH_FROM_RIGHT, found[0])
                turned = wait_for(lambda: (current(mapped) or (0, not want))[1] == want, 10, 0.3)
    return check(bool(turned), "%s: its switch reads %s after the click" % (name, "on" if want else "off"))


def restart_connected_once(app, tray, what):
    """Auto-connect reaches connected, with one connect only, and stays."""
    connected = wait_for(tray.connected, 120)
    check(bool(connected), "%s: auto-connect reaches connected (the tray icon %s)" % (what, tray.body_color()))
    if not connected:
        return False
    check(bool(wait_for(lambda: "engine: connecting -> connected" in app.log_since_start(), 30)),
          "%s: the log has the connecting -> connected line" % what)
    # The setup line comes some seconds after connected: the session stays
    # that long, and no second connect may start meanwhile.
    check(bool(wait_for(lambda: "session setup " in app.log_since_start(), 60)),
          "%s: the session's setup line is in the log" % what)
    log = app.log_since_start()
    check(log.count(CONNECTING) == 1, "%s: one connect only (%d %r lines)" % (what, log.count(CONNECTING),
                                                                             CONNECTING))
    check(tray.connected() and "-> disconnected" not in log, "%s: still connected a few seconds later" % what)
    return True


def restart_first_check(app, what):
    """The start's account check against a service that is up: one HTTPS
    request, answered within its time, however loaded the machine (its
    tries again, 5 s and more later, would hide a request that waits
    behind something else)."""
    line = "account check: AccountUnreachable(timeout)"
    check(line not in app.log_since_start(), "%s: the account check at the start did not meet its time-out" % what)


def restart_quit_while_connected(app, tray, what):
    """Quit from the tray menu while connected: the session ends first."""
    code = quit_from_tray(app, tray)
    log = app.log_since_start()
    quit_at = log.find("quit from the tray menu")
    check(quit_at >= 0, "%s: the log has the quit from the tray menu" % what)
    after = log[quit_at:] if quit_at >= 0 else ""
    check("session end cause=" in after, "%s: the session-end line follows the quit" % what)
    check("-> disconnected" in after, "%s: the engine reached disconnected before the app ended" % what)
    return code


def settings_on(app_path):
    """Turns on "Connect when the app starts" and "Start at login" by
    clicking them; our autostart entry is written, another one is not
    touched."""
    os.makedirs(autostart_dir(), exist_ok=True)
    with open(restart_other_entry(), "w", encoding="utf-8") as f:
        f.write(RESTART_OTHER_TEXT)
    check(not os.path.exists(restart_our_entry()), "no autostart entry of ours before")
    watcher = start_watcher()
    app = App([app_path])
    tray = Tray()
    window = main_window()
    check(bool(window), "the app's window is on the screen")
    if window and restart_signed_in(tray):
        time.sleep(0.5)
        switches = restart_settings_switches(window, "settings")
        if switches:
            shot("settings-startup-off", compare=False)
            if restart_toggle(window, switches, RESTART_AUTO_CONNECT, True, text("autoConnectTitle"),
                              lambda: preference("autoConnect") is True):
                check(bool(wait_for(lambda: preference("autoConnect") is True, 10)),
                      "%s: stored in the preferences" % text("autoConnectTitle"))
            if restart_toggle(window, switches, RESTART_START_AT_LOGIN, True, text("startAtLoginTitle"),
                              lambda: os.path.exists(restart_our_entry())):
                entry = wait_for(lambda: read_file(restart_our_entry()), 10)
                check(bool(entry), "%s: our autostart entry %s is written" % (text("startAtLoginTitle"),
                                                                                restart_our_entry()))
                exec_value = desktop_entry_value(entry or "", "Exec") or ""
                check("--background" in exec_value.split(),
                      "our autostart entry's Exec line holds --background (%r)" % exec_value)
                shipped = read_file(SHIPPED_DESKTOP_ENTRY)
                check(bool(entry) and entry.replace(" --background\n", "\n", 1) == shipped,
                      "our autostart entry is the shipped desktop entry with --background added:\n%s" % entry)
            shot("settings-startup-on", compare=False)
    restart_other_untouched("after turning the settings on")
    quit_from_tray(app, tray)
    check_app_log(app.log_since_start(), 0, "settings on")
    watcher.terminate()
    report_failure_context(app)


def restart_command(entry_path, what):
    """The entry's Exec line as a launcher runs it, with the build's app
    folder first on PATH; (argv, env) or None."""
    entry = read_file(entry_path)
    exec_value = desktop_entry_value(entry or "", "Exec")
    if not check(bool(exec_value), "%s: %s has an Exec line" % (what, entry_path)):
        return None
    try:
        argv = desktop_exec_argv(exec_value)
    except ValueError as error:
        check(False, "%s: its Exec line splits (%s)" % (what, error))
        return None
    env = launcher_env(os.environ["QB_LAB_APP_DIR"])
    program = shutil.which(argv[0], path=env["PATH"]) if argv else None
    check(bool(program) and os.path.samefile(program, os.path.join(os.environ["QB_LAB_APP_DIR"], "quillbarrow-app")),
          "%s: %r is the built app (%s)" % (what, argv[0] if argv else "", program))
    print("%s: starting %s" % (what, argv), flush=True)
    return argv, env


def restart_screen_black():
    """The whole screen's mean brightness, 0 to 1."""
    out = run("sh", "-c", 'import -window root png:- | convert png:- -colorspace gray -format "%[fx:mean]" info:')
    return float(out.stdout.strip() or "1")


def autostart(app_path):
    """Started from our autostart entry: the tray only, one auto-connect,
    the popover connected, quit while connected."""
    command = restart_command(restart_our_entry(), "autostart")
    if not command:
        return
    argv, env = command
    check(argv[1:] == ["--background"], "autostart: the entry runs the app with --background only (%s)" % argv[1:])
    watcher = start_watcher()
    app = App(argv, env=env)
    tray = Tray()
    check(bool(wait_for(tray.item_name, 60)), "autostart: the tray item is registered")
    start = time.monotonic()
    shown = wait_for(windows, 4.0, 0.2)
    check(not shown, "autostart: no window of the app shows (%.1f s watched)" % (time.monotonic() - start))
    check(restart_screen_black() < 0.01, "autostart: the screen is empty: the tray icon is the only sign")
    log = app.log_since_start()
    check("args [--background]" in log, "autostart: the start line has args [--background]")
    if restart_signed_in(tray) and restart_connected_once(app, tray, "autostart"):
        check(not windows(), "autostart: still no window once connected")
        ping_through_tunnel()
        tray.activate()
        check(bool(wait_for(lambda: on_popover(tray, lambda p: p), 30)), "autostart: Activate shows the popover")
        time.sleep(1.5)
        on_popover(tray, lambda p: p)
        # Its rates and its status line are live, as on the main screen.
        shot("restart-popover-connected", max_differing=0.004)
    restart_first_check(app, "autostart")
    restart_quit_while_connected(app, tray, "autostart")
    check_app_log(app.log_since_start(), 1, "autostart")
    watcher.terminate()
    report_failure_context(app)


def desktop_entry(app_path):
    """Started from the shipped desktop entry: the window on the main
    screen, auto-connect; disconnected from the tray, then both start-up
    settings turned off again in the settings page."""
    command = restart_command(SHIPPED_DESKTOP_ENTRY, "desktop entry")
    if not command:
        return
    argv, env = command
    check(argv == ["quillbarrow-app"], "desktop entry: Exec=quillbarrow-app (%s)" % argv)
    watcher = start_watcher()
    app = App(argv, env=env)
    tray = Tray()
    window = main_window()
    check(bool(window), "desktop entry: the app's window is on the screen")
    if window and restart_signed_in(tray) and restart_connected_once(app, tray, "desktop entry"):
        shot("restart-main-connected", compare=False)
        tray.click(text("disconnect"))
        check(bool(wait_for(lambda: text("connect") in tray.labels() and not tray.connected(), 60)),
              "desktop entry: disconnected from the tray menu")
        check(bool(wait_for(lambda: "session end cause=" in app.log_since_start(), 20)),
              "desktop entry: the session-end line is in the log")
        switches = restart_settings_switches(window, "desktop entry")
        if switches:
            if restart_toggle(window, switches, RESTART_START_AT_LOGIN, False, text("startAtLoginTitle"),
                              lambda: os.path.exists(restart_our_entry())):
                check(bool(wait_for(lambda: not os.path.exists(restart_our_entry()), 10)),
                      "%s off: our autostart entry is removed" % text("startAtLoginTitle"))
            restart_other_untouched("after %s off" % text("startAtLoginTitle"))
            # Back to what the first start left, for whatever runs next.
            if restart_toggle(window, switches, RESTART_AUTO_CONNECT, False, text("autoConnectTitle"),
                              lambda: preference("autoConnect") is True):
                check(bool(wait_for(lambda: preference("autoConnect") is False, 10)),
                      "%s off: stored in the preferences" % text("autoConnectTitle"))
            shot("settings-startup-off-again", compare=False)
    restart_first_check(app, "desktop entry")
    quit_from_tray(app, tray)
    check_app_log(app.log_since_start(), 1, "desktop entry")
    try:
        os.remove(restart_other_entry())
    except OSError:
        pass
    watcher.terminate()
    report_failure_context(app)
