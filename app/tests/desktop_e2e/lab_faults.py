"""The desktop app meeting bad input in the lab: a damaged preferences file,
the account service down, the helper stopped, no tray watcher and no Secret
Service. Each phase checks what the user sees, that the app quits with 0 and
that its log holds no secret (app_lab_faults_test.sh checks the home)."""

import glob
import os
import time

from lab_desktop import LOGIN_BELOW_FIELDS, App, Tray, bus, bus_daemon, check, check_app_log, close_window, \
    compare_with_reference, focus_user_field, geometry, json_file_state, lang_tag, login_button_drawn, \
    login_error_shown, main_window, pixels_near, prefs_path, quit_from_tray, report_failure_context, run, settled, \
    shot, sign_in, sign_in_and_wait, start_watcher, text, tray_items_on_bus, wait_changed_and_settled, wait_for, \
    window_pixels

DAMAGED = "{not json"
SECRETS = "org.freedesktop.secrets"
# The colour of the status block's error title and ring.
ERROR_RED = (0xB4, 0x23, 0x18)
# The login page's answer shows under the password field: the field's
# blinking cursor stays above.
_FAULTS_BELOW_PASSWORD = LOGIN_BELOW_FIELDS
# The height of two lines of the error text: the button below stays out.
_FAULTS_ERROR_HEIGHT = 36


def _faults_signed_in(tray, timeout=60):
    """Whether the tray offers Connect: the main screen, signed in."""
    return bool(wait_for(lambda: text("connect") in tray.labels(), timeout))


def _faults_login_page(window):
    """Whether the login page is up without an error: the "Log in" button
    right under the password field."""
    return login_button_drawn(window)


def _faults_login_window(what):
    """The window once it shows the login page (typing earlier would go to
    the page before it)."""
    window = main_window()
    check(bool(window), "%s: the app's window is on the screen" % what)
    if window:
        check(bool(wait_for(lambda: _faults_login_page(window), 90)), "%s: the login page is up" % what)
        time.sleep(0.5)
    return window


def _faults_sign_in_refused(app, window, what, error_name):
    """Types the lab user's login and waits for the login page to show its
    error; the screenshot is named after the phase WHAT, the error's band
    alone ERROR_NAME. The time to the answer (the typing in it) is
    shown."""
    before = window_pixels(window, _FAULTS_BELOW_PASSWORD)
    started = time.monotonic()
    sign_in(window)
    shown = wait_for(lambda: login_error_shown(window), 60)
    settled = shown and wait_changed_and_settled(window, before, 10, top=_FAULTS_BELOW_PASSWORD)
    check(bool(settled), "%s: the login page shows an error under the password field (%.1f s)" %
          (what, time.monotonic() - started))
    check(app.running(), "%s: the app still runs after the sign-in" % what)
    shot("faults-" + what.replace("_", "-"))
    _faults_error_band(window, error_name)


def _faults_error_band(window, name):
    """The band of the login page's error text alone, compared with the
    reference NAME: the whole screen's tolerance would let another text
    of the same length pass."""
    _, _, width, _ = geometry(window)
    full = "%s-%s" % (name, lang_tag())
    path = os.path.join(os.environ["QB_LAB_SHOTS"], full + ".png")
    run("import", "-window", window, "-crop", "%dx%d+0+%d" % (width, _FAULTS_ERROR_HEIGHT, _FAULTS_BELOW_PASSWORD),
        "+repage", path)
    print("screenshot: " + path, flush=True)
    compare_with_reference(full, path)


def _faults_unreachable_sign_in(app_path, what):
    """A new home's first start and a sign-in that the login page answers
    with the unreachable service's error; the app, its tray and the
    watcher."""
    watcher = start_watcher()
    app = App([app_path])
    tray = Tray()
    window = _faults_login_window(what)
    if window:
        _faults_sign_in_refused(app, window, what, "faults-login-unreachable")
    check(text("connect") not in tray.labels(), "%s: not signed in (%s)" % (what, tray.labels()))
    return app, tray, watcher


def _faults_end(app, tray, watcher, what):
    quit_from_tray(app, tray)
    check_app_log(app.log_since_start(), 0, what)
    if watcher is not None:
        watcher.terminate()
    report_failure_context(app)


def bad_prefs(app_path):
    """The first start on a preferences file that is not JSON: the file is
    moved aside and the run starts on defaults at the login page; the
    sign-in then writes a healthy file."""
    prefs = prefs_path()
    os.makedirs(os.path.dirname(prefs), mode=0o700, exist_ok=True)
    with open(prefs, "w", encoding="utf-8") as f:
        f.write(DAMAGED)
    watcher = start_watcher()
    app = App([app_path])
    tray = Tray()
    window = _faults_login_window("bad_prefs")
    if window:
        focus_user_field(window)
    shot("faults-bad-prefs")
    copies = sorted(glob.glob(prefs + ".corrupt-*"))
    check(len(copies) == 1, "bad_prefs: the damaged file is moved aside once (%s)" % [os.path.basename(c) for c in
                                                                                      copies])
    if copies:
        with open(copies[0], encoding="utf-8") as f:
            check(f.read() == DAMAGED, "bad_prefs: the copy aside holds the damaged bytes")
        line = "prefs: preferences.json damaged (not-json), moved to %s, starting with defaults" % \
            os.path.basename(copies[0])
        check(line in app.log_since_start(), "bad_prefs: the log says \"%s\"" % line)
    check(json_file_state(prefs) in ("absent", "object"),
          "bad_prefs: no damaged preferences file in place (%s)" % json_file_state(prefs))
    if not check(bool(window) and sign_in_and_wait(window, tray),
                 "bad_prefs: signed in: the tray offers %s" % text("connect")):
        shot("faults-bad-prefs-not-signed-in", compare=False)
    check(bool(wait_for(lambda: json_file_state(prefs) == "object", 10)),
          "bad_prefs: the preferences file is a JSON object after the sign-in (%s)" % json_file_state(prefs))
    _faults_end(app, tray, watcher, "bad_prefs")
    # The last good copy is taken from healthy bytes only.
    check(json_file_state(prefs + ".bak") in ("absent", "object"),
          "bad_prefs: the last good copy is no damaged file (%s)" % json_file_state(prefs + ".bak"))


def helper_stopped(app_path):
    """A signed-in home with the helper stopped: the main screen on the
    engine that tells that no helper answers; Connect fails with its
    texts and the app stays. The account service is down at the start
    (app_lab_faults_test.sh starts it again once the app's check met it
    down): the app checks again by itself."""
    watcher = start_watcher()
    app = App([app_path])
    tray = Tray()
    window = main_window()
    check(bool(window), "helper_stopped: the app's window is on the screen")
    check(_faults_signed_in(tray), "helper_stopped: the stored login: the tray offers %s" % text("connect"))
    # Until the account check at the start has answered, the main screen
    # shows the stored account with its last-checked line; a check that
    # met the service down is tried again 5 s later.
    check(bool(wait_for(lambda: "account check: AccountUnreachable" in app.log_since_start(), 60)),
          "helper_stopped: the account check at the start met the service down")
    check(bool(wait_for(lambda: "server directory " in app.log_since_start(), 60)),
          "helper_stopped: the account check tried again once the service was back, and it answered")
    if window:
        settled(window)
    shot("faults-helper-stopped")
    if window and text("connect") in tray.labels():
        before = window_pixels(window)
        check(pixels_near(before, ERROR_RED) < 50, "helper_stopped: no error on the main screen before Connect")
        tray.click(text("connect"))
        check(wait_changed_and_settled(window, before, 60), "helper_stopped: the main screen answers Connect")
        red = pixels_near(window_pixels(window), ERROR_RED)
        check(red > 500, "helper_stopped: the main screen shows an error after Connect (%d red pixels)" % red)
        check(app.running(), "helper_stopped: the app still runs after Connect")
        check(not tray.connected(), "helper_stopped: the tray icon does not read connected")
        check(text("connect") in tray.labels(), "helper_stopped: the tray offers %s again" % text("connect"))
        shot("faults-helper-stopped-connect")
    _faults_end(app, tray, watcher, "helper_stopped")


def account_down(app_path):
    """The first sign-in of a new home with the account service down: the
    login page shows the unreachable service's error; the tray still
    works."""
    app, tray, watcher = _faults_unreachable_sign_in(app_path, "account_down")
    check(text("quit") in tray.labels(), "account_down: the tray menu offers %s" % text("quit"))
    _faults_end(app, tray, watcher, "account_down")


def no_watcher(app_path):
    """No tray watcher on the bus: the app registers no tray item, shows
    its window, and a close request on the window quits it."""
    app = App([app_path])
    window = _faults_login_window("no_watcher")
    check(not tray_items_on_bus(), "no_watcher: no tray item on the bus (%s)" % tray_items_on_bus())
    check("desktop shell: tray unavailable" in app.log_since_start(),
          "no_watcher: the log says the tray is unavailable")
    if window:
        close_window(window, lambda: not app.running(), 60)
    code = app.wait_exit(30)
    check(code == 0, "no_watcher: closing the window quits with 0 (%s)" % code)
    check_app_log(app.log_since_start(), 0, "no_watcher")
    report_failure_context(app)


def no_keyring(app_path):
    """No Secret Service on the bus: the sign-in fails at the secret store,
    which the login page tells as it tells every sign-in that failed on
    the way (the service unreachable); nothing of the login lands in a
    file."""
    check(not bus().name_has_owner(SECRETS) and SECRETS not in bus_daemon().ListActivatableNames(),
          "no_keyring: no Secret Service on the bus, none to start")
    app, tray, watcher = _faults_unreachable_sign_in(app_path, "no_keyring")
    _faults_end(app, tray, watcher, "no_keyring")
