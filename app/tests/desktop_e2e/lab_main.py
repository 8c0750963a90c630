"""The main desktop run: the first start signs in, connects on the main
screen's power button, shows the tray and the popover with the live rates,
disconnects from the tray menu, opens settings and diagnostics and switches
the language live there and back."""

import os
import time

from lab_desktop import EchoTraffic, GREY, RATE_FIGURE_WIDTH, RATE_MBPS_WIDTH, card_bottom, check, check_app_log, \
    click_in, compare_with_reference, focus_user_field, geometry, input_step, lang_tag, near, on_popover, \
    ping_through_tunnel, popover_rate_widths, popover_window, quit_from_tray, report_failure_context, run, settled, \
    shot, sign_in_and_wait, start_on_login_page, text, wait_for, wheel, window_picture, window_pixel, window_pixels

# Places in the main window at its default size (420x640), from its top left
# corner: the power button's centre while disconnected, the settings button
# of the top bar, the back button of a pushed page.
MAIN_SIZE = (420, 640)
POWER_BUTTON = (210, 348)
SETTINGS_BUTTON = (388, 28)
BACK_BUTTON = (28, 20)
# The settings page scrolled to its end, from the bottom edge of its last
# card (the about card; measured, since a latency line that fills in later
# moves the page): the language choices (System, Română, English); 5
# notches (300 px) up from there, the diagnostics row.
LANGUAGE_ROWS = {None: -524, "ro": -496, "en": -468}
DIAGNOSTICS_ROW = -627 + 300
ROW_X = 60
# The diagnostics page above its history: the test button, the MTU and
# support buttons, the power line and the line test's note.
DIAGNOSTICS_TOP = 290
# A point of the popover's power button face, left of its mark: white while
# disconnected, green while connected.
POPOVER_FACE = (144, 207)
WHITE = (0xFF, 0xFF, 0xFF)


def first_start(app_path):
    watcher, app, tray, window = start_on_login_page(app_path)
    if window:
        focus_user_field(window)
    shot("login")
    if window:
        check(geometry(window)[2:] == MAIN_SIZE, "the window has its default size (%s)" % (geometry(window)[2:],))
    signed_in = bool(window) and sign_in_and_wait(window, tray)
    check(bool(signed_in), "signed in: the tray offers %s (%s)" % (text("connect"), tray.labels() if tray.item_name()
                                                                  else "no item"))
    if signed_in:
        time.sleep(1.0)
        shot("main-disconnected")
        if connect_on_main_screen(app, window, tray):
            live_rates_in_popover(window, tray)
            disconnect_from_tray(window, tray)
        settings_and_diagnostics(window, tray)
    quit_from_tray(app, tray)
    check_app_log(app.log_since_start(), 1, "the first start")
    watcher.terminate()
    report_failure_context(app)


def connect_on_main_screen(app, window, tray):
    """The power button clicked once, after the main screen is drawn and
    still (a slow build maps it black before its first paint); the press
    shows at once (the button and the status turn to connecting)."""
    drawn = wait_for(lambda: not near(window_pixel(window, *POWER_BUTTON), (0, 0, 0)), 30, 0.25)
    check(bool(drawn) and settled(window), "the main screen's power button is drawn")
    before = window_pixels(window)
    if not input_step(window, "a click on the power button", lambda _: click_in(window, *POWER_BUTTON),
                      lambda: window_pixels(window) != before):
        return check(False, "the power button answers the click")
    connected = wait_for(tray.connected, 120)
    check(bool(connected), "connected from the main screen's button: the tray icon reads connected (%s)" %
          (tray.body_color(),))
    if not connected:
        return False
    check(text("disconnect") in tray.labels(), "connected: the tray menu reads %s" % text("disconnect"))
    ping_through_tunnel()
    check(bool(wait_for(lambda: "session setup " in app.log_since_start(), 60)),
          "connected: the session's setup line is in the log")
    return True


def live_rates_in_popover(window, tray):
    """With traffic through the tunnel, the popover's two rates turn from
    the dash into figures once the warm-up is over; then the main window's
    speed card."""
    try:
        traffic = EchoTraffic()
    except OSError as error:
        check(False, "traffic to the echo service through the tunnel (%s)" % error)
        traffic = None
    try:
        tray.activate()
        popover = popover_window()
        check(bool(popover), "Activate opens the popover")
        if popover:
            face = wait_for(lambda: on_popover(tray, lambda p: popover_face(p, lambda c: not near(c, WHITE))), 30)
            check(bool(face), "the popover's button reads connected (%s)" % (face,))
            figures = wait_for(lambda: on_popover(tray, lambda p: rates_at_least(p, RATE_FIGURE_WIDTH)), 60, 0.5)
            check(bool(figures), "the popover's two rates turn from the dash into figures (ink widths %s)" %
                  (figures or on_popover(tray, popover_rate_widths),))
            # The first figure after the warm-up is "0 kbps"; the traffic's own
            # rate follows with the next sample.
            rates = wait_for(lambda: on_popover(tray, lambda p: rates_at_least(p, RATE_MBPS_WIDTH)), 30, 0.5)
            check(bool(rates), "the popover's rates show the traffic in Mbps (ink widths %s)" %
                  (rates or on_popover(tray, popover_rate_widths),))
            on_popover(tray, lambda p: True)
            shot("popover-connected")
        tray.click(text("openApp"))
        check(bool(wait_for(lambda: geometry(window)[2:] == MAIN_SIZE, 30)),
              "%s from the tray shows the main window again" % text("openApp"))
        settled(window, 30)
        time.sleep(1.5)
        # The rates, averages, byte counts and the chart are live: 0.11 % of
        # the screen between runs; the other language differs by 0.54 %,
        # the disconnected screen by 2.2 %.
        shot("main-connected", max_differing=0.004)
    finally:
        if traffic:
            traffic.stop()


def popover_face(popover, wanted):
    """The colour of the popover button's face when WANTED of it."""
    color = window_pixel(popover, *POPOVER_FACE)
    return color if wanted(color) else None


def rates_at_least(popover, width):
    widths = popover_rate_widths(popover)
    return widths if all(w >= width for w in widths) else None


def disconnect_from_tray(window, tray):
    tray.click(text("disconnect"))
    check(bool(wait_for(lambda: text("connect") in tray.labels(), 60)),
          "disconnected from the tray menu: it offers %s" % text("connect"))
    check(bool(wait_for(lambda: near(tray.body_color(), GREY, 12), 20)),
          "disconnected: the tray icon is grey (%s)" % (tray.body_color(),))
    time.sleep(1.0)
    shot("main-after-disconnect")
    tray.activate()
    popover = popover_window()
    check(bool(popover), "Activate opens the popover again")
    if popover:
        face = wait_for(lambda: on_popover(tray, lambda p: popover_face(p, lambda c: near(c, WHITE))), 30)
        check(bool(face), "the popover's button reads disconnected (%s)" % (face,))
        widths = on_popover(tray, popover_rate_widths) or []
        check(len(widths) == 2 and all(w < RATE_FIGURE_WIDTH for w in widths),
              "the popover's rates read the dash again (ink widths %s)" % (widths,))
        time.sleep(0.5)
        on_popover(tray, lambda p: True)
        shot("popover-disconnected")
    # One top-level window takes both shapes: back in the main window's
    # shape, and drawn so, before the next click lands on it.
    tray.click(text("openApp"))
    check(bool(wait_for(lambda: geometry(window)[2:] == MAIN_SIZE, 30)), "the main window is back")
    settled(window, 30)


# Share of a window's pixels that a page change alters at least: a focus
# ring or a pressed button alters far less, another page far more.
PAGE_CHANGE = 0.15


def window_band(window, name, height):
    """The top HEIGHT pixels of a window as NAME-LANG.png, compared with
    its reference (taken from the window itself: no frame offset counts)."""
    full = "%s-%s" % (name, lang_tag())
    path = os.path.join(os.environ["QB_LAB_SHOTS"], full + ".png")
    width = geometry(window)[2]
    run("import", "-window", window, "-crop", "%dx%d+0+0" % (width, height), "+repage", path)
    print("screenshot: " + path, flush=True)
    compare_with_reference(full, path)


def changed_share(before, after):
    if len(before) != len(after) or not before:
        return 1.0
    return sum(a != b for a, b in zip(before, after)) / len(before)


def open_page(window, point, what, timeout=60):
    """A click that opens another page: waits for the page to replace the
    one before (a slow build takes seconds), then for it to settle."""
    before = window_picture(window)
    click_in(window, *point)
    opened = wait_for(lambda: changed_share(before, window_picture(window)) > PAGE_CHANGE, timeout, 0.25)
    check(bool(opened), "%s opens" % what)
    return check(settled(window), "%s settles" % what) and bool(opened)


def settings_and_diagnostics(window, tray):
    """The settings page from the main screen's button, diagnostics from
    its row, and the language switched there and back."""
    if not open_page(window, SETTINGS_BUTTON, "the settings page"):
        return
    # The servers' latency lines fill in when their measurement answers,
    # seconds later on a slow build: still for a few seconds first.
    settled(window, 60, quiet=3.0)
    shot("settings")
    bottom = settings_end(window)
    if bottom is not None:
        wheel(window, *MIDDLE, 5, down=False)
        settled(window, 10)
        if open_page(window, (ROW_X, bottom + DIAGNOSTICS_ROW), "the diagnostics page"):
            # The history's entry tells what the session measured, which
            # depends on how long it ran on this machine: the whole page is
            # kept, the part above the history compared.
            shot("diagnostics", compare=False)
            window_band(window, "diagnostics-top", DIAGNOSTICS_TOP)
            if open_page(window, BACK_BUTTON, "the settings page again"):
                switch_language_live(window, tray)
    open_page(window, BACK_BUTTON, "the main screen again")


MIDDLE = (MAIN_SIZE[0] // 2, MAIN_SIZE[1] // 2)


def settings_end(window):
    """The settings page scrolled to its end: the bottom edge of its last
    card, or None (a failed check)."""
    # Once more after the page settled: a line that filled in meanwhile
    # lengthened it.
    wheel(window, *MIDDLE, 30)
    settled(window, 10)
    wheel(window, *MIDDLE, 5)
    settled(window, 5)
    bottom = card_bottom(window, MAIN_SIZE[0] // 2, MAIN_SIZE[1])
    check(bottom is not None and bottom > MAIN_SIZE[1] // 2, "the settings page's end is found (%s)" % (bottom,))
    return bottom if bottom is not None and bottom > MAIN_SIZE[1] // 2 else None


def switch_language_live(window, tray):
    """The other language chosen on the settings page: the page and the
    tray menu follow at once; then back to the system's language."""
    other = "ro" if lang_tag() == "en" else "en"
    bottom = settings_end(window)
    if bottom is None:
        return
    click_in(window, ROW_X, bottom + LANGUAGE_ROWS[other])
    wanted = [text(key, other) for key in ("openApp", "connect", "quit")]
    followed = wait_for(lambda: all(label in tray.labels() for label in wanted), 30)
    check(bool(followed), "the tray menu follows the switch to %s at once (%s)" % (other, tray.labels()))
    # The page's length changes with the language: at its end again, so
    # that the picture does not depend on when the scroll was clamped.
    settings_end(window)
    shot("settings-live-switch")
    bottom = settings_end(window)
    if bottom is None:
        return
    click_in(window, ROW_X, bottom + LANGUAGE_ROWS[None])
    wanted = [text(key) for key in ("openApp", "connect", "quit")]
    back = wait_for(lambda: all(label in tray.labels() for label in wanted), 30)
    check(bool(back), "the tray menu is back in the system's language (%s)" % (tray.labels(),))
    settings_end(window)
    shot("settings-switched-back")
