#!/usr/bin/python3
# Kalvento as a person meets it, driven only from outside. scripts/run brings
# up the whole system (simmac on a private system bus, a session bus, Xvfb
# with a VNC server, the notification printer, Kalvento as the run's own
# account; no window manager and no administrator's dialog: what is on screen
# is Kalvento's alone, and simmac allows unless told to deny); this
# script reads the addresses it prints, drives simmac, clicks with xdotool,
# looks at the screen through the VNC server, reads the controls through
# AT-SPI (as the application's user, on its session bus) and reads the
# settings file.
#
#   app_xvfb_test.py REPO BUILD [SCENARIO...]   (no names: every scenario, one after the other)
#   app_xvfb_test.py --list                      the scenarios' names
# With KALVENTO_SCREENSHOTS=<folder>, the pictures of the README are kept
# there (menubar-popover.png).
import json
import os
import plistlib
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

import xvfb_support
from xvfb_support import check, children, end_if_running, eventually, failures, keep_screen, walk, xdotool

REPO, BUILD = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else ("", "")
SIMMAC = os.path.join(BUILD, "simmac/simmac")
WORK = tempfile.mkdtemp(prefix="app-xvfb-") if BUILD else ""
# The account scripts/run makes for Kalvento when it is started without sudo.
RUN_USER = "kalvento-run"


class Run:
    """scripts/run with the given environment, its printed addresses and its output."""

    def __init__(self, name, **env):
        self.output_path = os.path.join(WORK, name + ".out")
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for name in ("KALVENTO_USER", "SUDO_USER"):
            environment.pop(name, None)
        environment.update({"KALVENTO_SKIP_BUILD": "1", "KALVENTO_BUILD_DIR": BUILD,
                            "KALVENTO_LOG": "INFO", "KALVENTO_SPEED": "1",
                            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "KALVENTO_WINDOW_MANAGER": "none",
                            "KALVENTO_STATUS_FADE_SCALE": "0", "KALVENTO_NOTIFICATIONS": "printer",
                            "KALVENTO_AUTH_AGENT": "none"})
        environment.update(env)
        self.process = subprocess.Popen([os.path.join(REPO, "scripts/run")], env=environment,
                                        stdout=open(self.output_path, "w"), stderr=subprocess.STDOUT,
                                        start_new_session=True)
        if not eventually(lambda: "Ctrl-C quits it" in self.output(), 60):
            raise RuntimeError("scripts/run did not come up:\n" + self.output())
        text = self.output()
        self.vnc = re.search(r"screen: +vnc://(\S+)", text).group(1)
        self.system_bus = re.search(r"system bus: +(\S+)", text).group(1)
        self.session_bus = re.search(r"session bus: +(\S+)", text).group(1)
        self.folder = os.path.dirname(re.search(r"system root: +(\S+)", text).group(1))
        self.display = ":" + str(int(self.vnc.rsplit(":", 1)[1]) - 5900)
        self.settings = os.path.join(self.folder, "home/config/de.quorvantis.kalvento.plist")
        self.xauthority = os.path.join(self.folder, "xauthority")
        self.vnc_password = os.path.join(self.folder, "vnc-password")
        self.prober = None

    def display_env(self):
        """This process's environment with the run's display."""
        return {**os.environ, "DISPLAY": self.display, "XAUTHORITY": self.xauthority}

    def output(self):
        with open(self.output_path, errors="replace") as f:
            return f.read()

    def simmac(self, *args):
        return subprocess.run([SIMMAC, *args], env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus},
                              capture_output=True, text=True).stdout

    def app_pid(self):
        found = subprocess.run(["pgrep", "-P", str(self.process.pid), "-f", "Kalvento.app/Contents/MacOS/Kalvento"],
                               capture_output=True, text=True).stdout.split()
        return int(found[0]) if found else None

    def setting(self, key):
        try:
            with open(self.settings, "rb") as f:
                return plistlib.load(f).get(key)
        except (OSError, plistlib.InvalidFileException):
            return None

    def user_command(self, *command):
        """The command as the application's user, with the environment scripts/run gives the application."""
        env = {"PATH": os.environ["PATH"], "DISPLAY": self.display, "XAUTHORITY": self.xauthority,
               "DBUS_SESSION_BUS_ADDRESS": self.session_bus,
               "HOME": os.path.join(self.folder, "home"), "XDG_RUNTIME_DIR": os.path.join(self.folder, "home/runtime"),
               "XDG_CONFIG_HOME": os.path.join(self.folder, "home/config"),
               "XDG_DATA_HOME": os.path.join(self.folder, "home/data"),
               "XDG_CACHE_HOME": os.path.join(self.folder, "home/cache"),
               "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus, "KALVENTO_MACHINE": "simmac",
               "KALVENTO_SYSTEM_ROOT": os.path.join(self.folder, "system-root"),
               "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "KALVENTO_LOG": "INFO,HELPER_TOOL"}
        return ["setpriv", f"--reuid={RUN_USER}", f"--regid={RUN_USER}", "--clear-groups", *command], env

    def as_user(self, *command, **kw):
        command, env = self.user_command(*command)
        return subprocess.run(command, env=env, capture_output=True, text=True, **kw)

    def probe(self, press=None, extents=None):
        """What probe() prints for these arguments (a list of lines), from one AT-SPI client as the application's
        user that serves the whole run: a client started for each look cost its start-up every time."""
        for _ in range(2):
            if self.prober is None:
                command, env = self.user_command("/usr/bin/python3", os.path.abspath(__file__), "--probe-server")
                self.prober = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL, text=True, start_new_session=True)
            try:
                self.prober.stdin.write(json.dumps({"press": press, "extents": extents}) + "\n")
                self.prober.stdin.flush()
                if select.select([self.prober.stdout], [], [], 30)[0]:
                    answer = self.prober.stdout.readline()
                    if answer:
                        return json.loads(answer)
            except (OSError, ValueError):
                pass
            self.end_prober()  # it ended or hangs: the next look starts another
        return []

    def end_prober(self):
        if self.prober is not None:
            self.prober.kill()
            self.prober.wait()
            self.prober = None

    def press(self, button):
        return "pressed" in self.probe(press=button)

    def extents(self, name):
        """The screen rectangle (x, y, width, height) of the showing control of that name, or None."""
        numbers = " ".join(self.probe(extents=name)).split()
        return tuple(int(n) for n in numbers) if len(numbers) == 4 else None

    def click_notification(self):
        """Clicks the last notification shown, as a person would in the desktop's notification bubble."""
        return self.as_user("gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                            "--object-path", "/org/freedesktop/Notifications",
                            "--method", "de.quorvantis.kalvento.NotificationPrinter.Click", "0",
                            timeout=30).returncode == 0

    def start_app(self, log_path, **extra):
        """Kalvento started again as scripts/run starts it (after the first start has ended), output to log_path,
        with the `extra` environment."""
        command, env = self.user_command(os.path.join(BUILD, "Kalvento.app/Contents/MacOS/Kalvento"))
        env.update(extra)
        with open(log_path, "w") as out:
            return subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def windows(self):
        """Kalvento's windows on screen."""
        return xdotool("search", "--onlyvisible", "--class", "Kalvento", env=self.display_env()).split()

    def showing(self):
        """The names of the showing controls, as AT-SPI reads them: 'role: name' lines."""
        return self.probe()

    def screenshot(self, name):
        path = os.path.join(WORK, name + ".jpg")
        # vncsnapshot takes the display's number, not the port.
        host, port = self.vnc.rsplit(":", 1)
        subprocess.run(["vncsnapshot", "-quiet", "-passwd", self.vnc_password, "-quality", "95",
                        f"{host}:{int(port) - 5900}", path],
                       capture_output=True, timeout=30)
        return path

    def click_status_item(self):
        # The item sits at the right end of the strip.
        geometry = xdotool("getdisplaygeometry", env=self.display_env()).split()
        xdotool("mousemove", str(int(geometry[0]) - 30), "12", "click", "1", env=self.display_env())

    def stop(self):
        self.end_prober()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(40)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def probe(press=None, extents=None, slider=None, value=None, out=print):
    """Prints the showing controls; with `press`, presses the showing button of that name instead; with
    `extents`, prints the screen rectangle (x y width height) of the showing control of that name; with
    `slider`, sets the showing slider of that name to `value`, as a screen reader does, and prints the value
    it reads back."""
    import pyatspi

    # A client that stays reads the tree afresh each time, not what it read before.
    pyatspi.Registry.getDesktop(0).clear_cache()

    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for node in walk(app):
            try:
                if not (node.getState().contains(pyatspi.STATE_SHOWING) and node.name):
                    continue
                if slider is not None:
                    if node.name == slider and node.getRoleName() == "slider":
                        read = node.queryValue()
                        read.currentValue = float(value)
                        out(read.currentValue)
                        return
                elif extents is not None:
                    if node.name == extents:
                        out(" ".join(str(n) for n in xvfb_support.extents(pyatspi, node)))
                        return
                elif press is None:
                    out(f"{node.getRoleName()}: {node.name}")
                elif node.getRoleName() in ("push button", "check box") and node.name == press:
                    if xvfb_support.press(node, "Press", "Toggle"):
                        out("pressed")
                        return
            except Exception:
                pass


def keep(run, name):
    """With KALVENTO_SCREENSHOTS set, keeps the right end of the menu bar and the popover there."""
    keep_screen(WORK, (720, 0, 560, 640), name, run.display, {**os.environ, "XAUTHORITY": run.xauthority})


def status_item_picture(run, name):
    """The right end of the menu-bar strip, where the status item sits, straight from the X server."""
    path = os.path.join(WORK, name + ".png")
    subprocess.run(["import", "-display", run.display, "-window", "root", "-crop", "160x24+1120+0", "+repage", path],
                   capture_output=True, env={**os.environ, "XAUTHORITY": run.xauthority})
    return path


def screen_picture(run, name):
    """The whole screen, straight from the X server."""
    path = os.path.join(WORK, name + ".png")
    subprocess.run(["import", "-display", run.display, "-window", "root", path], capture_output=True,
                   env={**os.environ, "XAUTHORITY": run.xauthority})
    return path


def settled_change(run, before, name, limit=10):
    """The screen's picture once the whole look has changed from `before` and two pictures in a row are alike
    (a repaint has ended); None when it does not change within `limit` seconds. While the battery charges its
    pane's figures change between two pictures (a few hundred pixels), a new appearance repaints the popover
    and the strip (well over a hundred thousand)."""
    pictures = [before]

    def settled():
        pictures.append(screen_picture(run, f"{name}-{len(pictures)}"))
        return changed_pixels(before, pictures[-1]) > 50000 and changed_pixels(pictures[-2], pictures[-1]) < 5000

    return pictures[-1] if eventually(settled, limit) else None


def changed_pixels(a, b):
    """How many pixels differ between the pictures a and b (an error counts as every one of them)."""
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    try:
        return float(result.stderr.split()[0]) if result.returncode in (0, 1) else float("inf")
    except (IndexError, ValueError):
        return float("inf")


def pictures_differ(a, b):
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return result.returncode == 1  # 0: the same; 1: they differ; 2: an error


def top_strip_brightness(path):
    """The mean brightness (0-255) of the top 20 rows."""
    out = subprocess.run(["convert", path, "-crop", "x20+0+0", "+repage", "-colorspace", "gray", "-format",
                          "%[fx:255*mean]", "info:"], capture_output=True, text=True).stdout
    return float(out or 0)


def status_item_level(run):
    """The levels the status item's name tells ("Kalvento, battery 42 %, charging")."""
    return [int(found.group(1)) for found in (re.match(r"push button: Kalvento, battery (\d+) %", line)
                                               for line in run.showing()) if found]


def a_new_user():
    run = Run("new-user", KALVENTO_FRESH="1")
    try:
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 10),
              "a new user: the popover opens by itself after launch")
        check(run.setting("DefaultsIsFirstStartKey") is False, "a new user: DefaultsIsFirstStartKey is false")
        check(any(re.match(r"push button: Kalvento, battery \d+ %", line) for line in run.showing()),
              "the status item names the battery's level")
        run.click_status_item()
        check(eventually(lambda: not "check box: Charge Control" in run.showing(), 5),
              "a click on the status item closes the popover")
        second = run.as_user(os.path.join(BUILD, "Kalvento.app/Contents/MacOS/Kalvento"), timeout=30)
        check(second.returncode == 0, "a second start ends (status %d)" % second.returncode)
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 5),
              "a second start opens the running one's popover")
        check(run.app_pid() is not None, "the first start still runs")

        # Charge control switched on without a helper: the install prompt;
        # installed, the battery is held and launch at login asked once.
        check(run.press("Charge Control"), "the charge-control switch is switched on")
        check(eventually(lambda: "label: Install Helper App?" in run.showing(), 10), "the install prompt comes")
        check(run.press("Install"), "Install is pressed")
        check(eventually(lambda: "label: Lauch Kalvento on Startup?" in run.showing(), 15),
              "launch at login is asked")
        check(run.press("Skip"), "Skip is pressed")
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 15),
              "the helper is installed and charging stops above the upper limit")
        check(run.setting("EnableChargeControlKey") is True, "EnableChargeControlKey is stored")
        # A second question would have been queued behind the first and
        # shown as soon as it closed, before charging stopped.
        check("label: Lauch Kalvento on Startup?" not in run.showing(), "launch at login is asked once")
    finally:
        run.stop()


def a_user_with_charge_control():
    run = Run("set-up-user", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20),
              "charge control on: charging stops above the upper limit")
        # Charging stopped, so sleep is allowed.
        run.simmac("sleep")
        run.simmac("wake")
        check(eventually(lambda: "System will go to sleep..." in run.output() and
                         "System did wake from sleep..." in run.output(), 10), "sleep and wake are logged")
        run.simmac("level", "42")
        check(eventually(lambda: status_item_level(run) == [42], 15),
              "the status item follows simmac level within one update")
        check(eventually(lambda: "CH0C=00" in run.simmac("status"), 15), "below the limit charging goes on")
        plugged = status_item_picture(run, "item-plugged")
        run.simmac("adapter", "off")
        check(eventually(lambda: status_item_level(run) in ([42], [41]), 15),
              "on the battery the status item still names the level")
        check(eventually(lambda: pictures_differ(plugged, status_item_picture(run, "item-unplugged")), 15),
              "unplugged, the status item's icon changes")
        unplugged = status_item_picture(run, "item-unplugged")
        run.simmac("adapter", "on")
        check(eventually(lambda: pictures_differ(unplugged, status_item_picture(run, "item-replugged")), 15),
              "plugged in again, the icon changes back")

        pid = run.app_pid()
        os.kill(pid, signal.SIGTERM)
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 15),
              "SIGTERM ends Kalvento without asking")
        check_handed_back(run, "SIGTERM")
    finally:
        run.stop()


def the_appearance():
    run = Run("appearance", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "the appearance: charge control holds")
        run.click_status_item()
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 5),
              "a click on the status item opens the popover")
        shot = run.screenshot("menubar-popover")
        check(top_strip_brightness(shot) > 100, "through the VNC server the menu-bar strip is on screen")
        keep(run, "menubar-popover-light.png")
        # The appearance follows the global domain within a second.
        dark = os.path.join(run.folder, "home/config/.GlobalPreferences.plist")
        light = screen_picture(run, "light")
        with open(dark, "wb") as f:
            plistlib.dump({"AppleInterfaceStyle": "Dark"}, f)
        darkened = settled_change(run, light, "dark")
        check(darkened is not None, "the appearance turns dark")
        keep(run, "menubar-popover-dark.png")
        os.remove(dark)
        check(darkened is None or settled_change(run, darkened, "light-again") is not None,
              "the appearance turns light again")
    finally:
        run.stop()


def the_popover_and_notifications():
    run = Run("popover", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1", KALVENTO_LOG="INFO,NOTIFICATIONS")
    status = lambda: run.simmac("status")
    showing = lambda name: lambda: name in run.showing()
    try:
        check(eventually(lambda: "SMC: CH0C=01" in status(), 20), "the popover: charge control holds at 80%")
        # Below the lower limit charging starts, and the user is told.
        run.simmac("level", "42")
        told = "notification: Charging to 80%: Kalvento is charging to 80%"
        check(eventually(lambda: told in run.output(), 20), "below the lower limit: the notice \"Charging to 80%\"")
        check(run.click_notification(), "the notification is clicked")
        check(eventually(showing("check box: Charge Control"), 5), "a click on a notification opens the popover")
        # While the popover is open, no notification is shown: once the
        # controller has sent "Charging Stopped" (the log says so), its
        # delivery was decided on the main queue before the next look at the
        # controls is answered there.
        printed = run.output().count("\nnotification: ")
        run.simmac("level", "90")
        check(eventually(lambda: "User notification: Charging Stopped" in run.output(), 20),
              "above the upper limit the controller tells of the stop")
        check(eventually(lambda: "SMC: CH0C=01" in status(), 20), "above the upper limit charging stops")
        run.showing()
        check(run.output().count("\nnotification: ") == printed, "with the popover open no notification is shown",
              run.output()[-600:])
    finally:
        run.stop()


def the_popover_buttons_and_switch():
    run = Run("popover-buttons", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    status = lambda: run.simmac("status")
    showing = lambda name: lambda: name in run.showing()
    try:
        check(eventually(lambda: "SMC: CH0C=01" in status(), 20), "the buttons: charge control holds at 80%")
        run.simmac("level", "90")
        run.click_status_item()
        check(eventually(showing("check box: Charge Control"), 5), "a click on the status item opens the popover")

        # The buttons.
        check(eventually(showing("push button: Discharge to 80%"), 15), "above the limit: \"Discharge to 80%\"")
        check(run.press("Discharge to 80%"), "\"Discharge to 80%\" is pressed")
        check(eventually(lambda: "virtually disconnected" in status(), 15), "the adapter is virtually disconnected",
              status())
        check(eventually(showing("push button: Stop Discharging"), 15) and run.press("Stop Discharging"),
              "\"Stop Discharging\" is pressed")
        check(eventually(lambda: "virtually disconnected" not in status(), 15), "discharging stops", status())

        # The switch: off hands charging back, on takes it again.
        check(run.press("Charge Control"), "the charge-control switch is switched off")
        check(eventually(lambda: "CH0C=00 CH0J=00 ACLC=4" in status(), 15), "off: charging is the system's", status())
        check(run.setting("EnableChargeControlKey") is False, "off: EnableChargeControlKey is false")
        check(run.press("Charge Control"), "the switch is switched on again")
        check(eventually(lambda: "SMC: CH0C=01" in status(), 15), "on: charging stops above the limit", status())
    finally:
        run.stop()


def the_popover_slider_and_preferences():
    run = Run("popover-slider", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    status = lambda: run.simmac("status")
    showing = lambda name: lambda: name in run.showing()
    try:
        check(eventually(lambda: "SMC: CH0C=01" in status(), 20), "the slider: charge control holds at 80%")
        run.click_status_item()
        check(eventually(showing("check box: Charge Control"), 5), "a click on the status item opens the popover")
        # The slider: charging from below the lower limit, at 75% the upper
        # knob is dragged from 80% to about 70%, and charging stops.
        run.simmac("level", "42")
        check(eventually(lambda: "SMC: CH0C=00" in status(), 15), "below the lower limit charging goes on", status())
        run.simmac("level", "75")
        box = run.extents("Charge limits")
        if check(box is not None, "the limit slider is on screen"):
            x, y = box[0] + 180, box[1] + 60  # the upper knob at 0.8
            display = run.display_env()
            xdotool("mousemove", str(x), str(y), "mousedown", "1", env=display, check=True)
            for step in range(1, 11):
                xdotool("mousemove", str(x - 2 * step), str(y), env=display, check=True)
                time.sleep(0.03)
            xdotool("mouseup", "1", env=display, check=True)
            upper = lambda: run.setting("DefaultsChargeControlUpperLimitKey")
            check(eventually(lambda: upper() is not None and abs(upper() - 0.7) < 0.011, 10),
                  f"the settings file holds about 0.7 ({upper()})")
            check(eventually(lambda: "SMC: CH0C=01" in status(), 15), "above the new limit charging stops", status())

        # "Preferences…", the sixth item of the gear menu, opens the window,
        # and its controls write the settings.
        check(choose_in_gear_menu(run, *["Down"] * 6), "the gear menu opens")
        check(eventually(showing("check box: Show news at startup"), 10), "\"Preferences…\" opens the preferences")
        check("push button: Menu" not in run.showing(), "the popover closes for the preferences")
        check(run.press("Show news at startup"), "\"Show news at startup\" is pressed")
        check(eventually(lambda: run.setting("DefaultsShowNewsKey") is False, 5), "DefaultsShowNewsKey is false")
    finally:
        run.stop()


def news_at_launch(path, shown):
    """Kalvento started with the news page at `path` of a local server: 200 at /news, 404 elsewhere."""
    import http.server
    import threading

    asked, answered = [], []

    class News(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            found = self.path == "/news"
            body = b"<html><body><h1>What is new in Kalvento</h1></body></html>" if found else b""
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            answered.append(self.path)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), News)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    run = Run("news", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    app = None
    news_windows = set()
    display = run.display_env()
    news_window = lambda: xdotool("search", "--onlyvisible", "--name", "Kalvento News", env=display).split()
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "the news: charge control holds")
        os.kill(run.app_pid(), signal.SIGTERM)
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 15), "the news: the first start ends")
        # The remote configuration as the server would have sent it: the
        # bundled one, with the news page on the local server.
        with open(os.path.join(BUILD, "Kalvento.app/Contents/Info.plist"), "rb") as f:
            version = plistlib.load(f)["CFBundleShortVersionString"]
        with open(os.path.join(BUILD, "Kalvento.app/Contents/Resources/app-config.plist"), "rb") as f:
            values = plistlib.load(f)
        folder = os.path.join(run.folder, "home/data/kalvento")
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, f"app-config-{version}.plist")
        log_path = os.path.join(WORK, "news-app.out")
        with open(config, "wb") as f:
            plistlib.dump({**values, "9": f"http://127.0.0.1:{server.server_port}{path}"}, f)
        log = lambda: open(log_path, errors="replace").read()
        app = run.start_app(log_path, KALVENTO_UPDATE_INTERVAL="1")
        check(eventually(lambda: path in asked, 20), f"the news page {path} is asked for at launch")
        if shown:
            check(eventually(news_window, 20), "a 200 reply: the news window comes")
            check(eventually(lambda: "news: loaded" in log(), 20), "the news window loads the page", log()[-600:])
            check(asked.count(path) == 2, f"the page is asked for twice (the check, the window): {asked}")
            check(len(news_window()) == 1, "the news window comes once")
        else:
            # The reply is handled as it comes, on the loading thread: two
            # update cycles (a second apart) after it has been sent, a window
            # would have been asked for.
            check(eventually(lambda: path in answered, 20), "the 404 reply is sent")
            cycles = log().count("Installed helper version")
            check(eventually(lambda: log().count("Installed helper version") >= cycles + 2, 10), "the launch goes on")
            check("news: shown" not in log() and not news_window(), "a 404 reply: no news window", log()[-600:])
            check(asked == [path], f"a 404 reply: nothing asked again ({asked})")
        news_windows.update(children(app.pid))
        app.send_signal(signal.SIGTERM)
        check(app.wait(15) == 0, f"the news ({path}): Kalvento ends")
    finally:
        # The news windows this test's Kalvento started, by their ids: never another run's.
        news = os.path.join(BUILD, "Kalvento.app/Contents/MacOS/kalvento-news")
        for pid in news_windows:
            end_if_running(pid, news)
        if app and app.poll() is None:
            app.kill()
            app.wait()
        run.stop()
        server.shutdown()


def the_news_window():
    news_at_launch("/news", True)


def no_news_window_on_a_404():
    news_at_launch("/gone", False)


def check_handed_back(run, how):
    """After Kalvento quit: charging, the adapter, the LED and sleep are the system's again, the strip is gone."""
    status = run.simmac("status")
    check("ACLC=4" in status and "CH0C=00 CH0J=00" in status and "sleep: allowed" in status
          and "adapter: plugged in" in status, f"{how}: quitting hands charging back", status)
    # The VNC server polls the screen, so its picture may lag a moment.
    check(eventually(lambda: top_strip_brightness(run.screenshot("after-quit")) < 20, 8, 1),
          f"{how}: the menu-bar strip is gone")


def choose_in_gear_menu(run, *keys):
    """Opens the popover's gear menu and picks an item with the keyboard: Qt leaves pop-up menus out of
    the application's accessible tree."""
    if "check box: Charge Control" not in run.showing():
        run.click_status_item()
    if not eventually(lambda: "push button: Menu" in run.showing(), 5):
        return False
    windows = set(run.windows())
    if not run.press("Menu") or not eventually(lambda: set(run.windows()) - windows, 5):
        return False
    xdotool("key", *keys, "Return", env=run.display_env())
    return True


def quitting_with_charge_control_on():
    run = Run("quit", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    question = "label: Are you sure you want to quit Kalvento?"

    def ask_to_quit():
        return choose_in_gear_menu(run, "Up") and eventually(lambda: question in run.showing(), 10)

    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "before quitting: charging stopped")
        pid = run.app_pid()
        check(ask_to_quit(), "Quit Kalvento in the gear menu asks for confirmation")
        showing = run.showing()
        check("label: When Kalvento quits, it can no longer control your battery charging." in showing
              and "check box: Charge Control" not in showing, "the question explains itself; the popover is closed")
        check(run.press("Cancel"), "Cancel is pressed")
        check(eventually(lambda: question not in run.showing(), 5), "Cancel closes the question")
        check(run.app_pid() == pid and "Kalvento ended" not in run.output()
              and "SMC: CH0C=01" in run.simmac("status"), "after Cancel Kalvento runs on and holds charging")
        check(ask_to_quit(), "asked again, the question comes again")
        check(run.press("Quit"), "Quit is pressed")
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 15), "Quit ends Kalvento")
        check_handed_back(run, "Quit")
    finally:
        run.stop()


def a_signal_during_the_quit_question():
    run = Run("quit-signal", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    question = "label: Are you sure you want to quit Kalvento?"
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "a signal while asked: charging stopped")
        pid = run.app_pid()
        check(choose_in_gear_menu(run, "Up") and eventually(lambda: question in run.showing(), 10),
              "the quit question is on screen")
        os.kill(pid, signal.SIGTERM)
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 15),
              "SIGTERM while the question is up ends Kalvento")
        check("while quitting: ending now" not in run.output(), "the signal runs the quit flow, it does not cut it short",
              run.output()[-800:])
        check_handed_back(run, "SIGTERM during the quit question")
    finally:
        run.stop()


def uninstalling_while_kalvento_runs():
    run = Run("uninstall", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    status = lambda: run.simmac("status")
    helper = os.path.join(run.folder, "system-root/Library/PrivilegedHelperTools/de.quorvantis.kalvento.helper")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in status(), 20), "an uninstall: charge control holds")
        result = run.as_user(os.path.join(BUILD, "kalventoctl"), "uninstall", timeout=60)
        check("hand back: ok" in result.stdout and "uninstall: ok" in result.stdout,
              "kalventoctl uninstall hands back and removes the helper", result.stdout + result.stderr)
        check(not os.path.exists(helper), "the helper's program is gone")
        handed_back = lambda: ("CH0C=00 CH0J=00 ACLC=4" in status() and "sleep: allowed" in status()
                               and "adapter: plugged in\n" in status())
        check(eventually(handed_back, 10), "after the uninstall the Mac is handed back", status())
        # A power-source change starts a cycle: with no helper it takes nothing.
        run.simmac("level", "85")
        check(eventually(lambda: "battery: 85" in status(), 5), "the level changes", status())
        # The change reaches Kalvento: its title follows, and a cycle runs.
        named_85 = lambda: any(line.startswith("push button: Kalvento, battery 85 %") for line in run.showing())
        check(eventually(named_85, 10), "Kalvento sees the new level")
        check(handed_back() and run.app_pid() is not None, "Kalvento runs on and the Mac stays handed back", status())
    finally:
        run.stop()


def stopping_a_run():
    # A quick run whose cycles go on while it is stopped: its quit hands everything back.
    run = Run("stop", KALVENTO_LIMITS="0.5 0.8", KALVENTO_SPEED="600", KALVENTO_UPDATE_INTERVAL="1",
              KALVENTO_LOG="INFO,HELPER_TOOL")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "a quick run: charging stopped")
        cycles = run.output().count("Installed helper version")
        check(eventually(lambda: run.output().count("Installed helper version") >= cycles + 2, 10),
              "a quick run: the cycles go on")
    finally:
        run.stop()
    line = next((l for l in run.output().splitlines() if l.startswith("Handed back: ")), "")
    check("CH0C=00 CH0J=00 ACLC=4" in line and "sleep: allowed" in line and "adapter: plugged in " in line,
          "stopping a run hands charging back", line or run.output()[-800:])


# The sleep behaviours with the battery charging to the upper limit: the
# settings, then what the SMC and sleep show while asleep, what the wake
# cycle sets, and the notice that comes after the wake: its title and a
# piece of its text (None: none).
SLEEP_BEHAVIOURS = [
    ("charging stops for sleep", {"DefaultsChargingSleepBehaviourKey": 1},
     "CH0C=01 CH0J=00 ACLC=6", "sleep: allowed, asleep", "CH0C=00 CH0J=00 ACLC=4",
     ("Continue Charging", "Charging has been paused during sleep.")),
    ("charging goes on in sleep", {"DefaultsChargingSleepBehaviourKey": 0},
     "CH0C=00 CH0J=00 ACLC=4", "sleep: allowed, asleep", "CH0C=00 CH0J=00 ACLC=4",
     ("Charge Control Continued", "This may cause the battery to be charged above 80%.")),
    ("charging stops for sleep, the user asked not to be told",
     {"DefaultsChargingSleepBehaviourKey": 1, "DefaultsTellUserNotToPutMacBookToSleepKey": False},
     "CH0C=01 CH0J=00 ACLC=6", "sleep: allowed, asleep", "CH0C=00 CH0J=00 ACLC=4", None),
    ("sleep prevented while charging",
     {"DefaultsChargingSleepBehaviourKey": 0, "DefaultsPreventSleepWhileChargingKey": True},
     "CH0C=00 CH0J=00 ACLC=4", "sleep: disabled, awake", "CH0C=00 CH0J=00 ACLC=4", None),
]


def sleeping_and_waking(name, values, asleep_smc, asleep, awake_smc, notice):
    """One of the SLEEP_BEHAVIOURS: Kalvento started as scripts/run starts it, with the settings written
    before it starts, the Mac put to sleep and woken."""
    run = Run("sleep-wake", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    app = None
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "sleep and wake: charge control holds")
        os.kill(run.app_pid(), signal.SIGTERM)
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 15), "sleep and wake: the first start ends")
        with open(run.settings, "rb") as f:
            settings = plistlib.load(f)
        settings["DefaultsPreventSleepWhileChargingKey"] = False  # else charging to the limit keeps the Mac awake
        run.simmac("level", "42")  # below the lower limit: charging to the upper one
        notices = {row[5][0] for row in SLEEP_BEHAVIOURS if row[5]}
        log_path = os.path.join(WORK, "sleep-wake-app.out")
        log = lambda: open(log_path, errors="replace").read()
        status = lambda: run.simmac("status")
        with open(run.settings, "wb") as f:
            plistlib.dump({**settings, **values}, f)
        # Update cycles every second: the second cycle after the wake comes
        # after a notice of the wake cycle would have been shown (half a second).
        app = run.start_app(log_path, KALVENTO_UPDATE_INTERVAL="1")
        # The launch runs cycles one after the other: once the second
        # has begun, the first has set everything.
        check(eventually(lambda: log().count("Installed helper version") >= 2 and
                         "CH0C=00 CH0J=00 ACLC=4" in run.simmac("status"), 15), f"{name}: charging to the limit")
        run.simmac("sleep")
        check(eventually(lambda: asleep_smc in status() and asleep in status(), 10),
              f"{name}: while asleep {asleep_smc}, {asleep}", status())
        slept = asleep.endswith(", asleep")
        check(eventually(lambda: "System will go to sleep..." in log(), 5 if slept else 0) == slept,
              f"{name}: the sleep is logged only when the Mac sleeps")
        cycles = log().count("Installed helper version")
        run.simmac("wake")
        woke = lambda: log().partition("System did wake from sleep...")
        if slept:
            check(eventually(lambda: woke()[1], 5), f"{name}: the wake is logged")
        if notice:
            title, text = notice
            check(eventually(lambda: f"label: {title}" in run.showing(), 10), f"{name}: the notice \"{title}\" comes")
            check(any(text in line for line in run.showing()), f"{name}: the notice says \"{text}\"")
            # The notice is still up: the wake cycle runs all the same.
            check(eventually(lambda: "Installed helper version" in woke()[2] and awake_smc in status(), 5),
                  f"{name}: the wake cycle is not held up by the notice", status())
            check(run.press("OK"), f"{name}: the notice is answered")
            check(eventually(lambda: f"label: {title}" not in run.showing(), 5), f"{name}: the notice closes")
        else:
            check(eventually(lambda: awake_smc in status(), 10), f"{name}: after the wake {awake_smc}")
            check(eventually(lambda: log().count("Installed helper version") >= cycles + 2, 10),
                  f"{name}: the cycles go on after the wake")
            check(not notices & {line.partition(": ")[2] for line in run.showing()}, f"{name}: no notice comes")
        app.send_signal(signal.SIGTERM)
        check(app.wait(15) == 0, f"{name}: Kalvento ends")
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        run.stop()


def sleep_scenario(behaviour, scenario_name):
    def scenario():
        sleeping_and_waking(*behaviour)
    scenario.__name__ = scenario_name
    return scenario


# One scenario a behaviour, so they run beside each other.
SLEEP_SCENARIOS = [sleep_scenario(behaviour, "sleeping_and_waking_" + suffix) for behaviour, suffix in
                   zip(SLEEP_BEHAVIOURS, ("charging_stops", "charging_goes_on", "charging_stops_untold",
                                          "sleep_prevented"))]


def a_killed_application():
    run = Run("killed", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1", KALVENTO_HELPER_WATCHDOG_INTERVAL="1")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "before the kill: charging stopped")
        os.kill(run.app_pid(), signal.SIGKILL)
        check(eventually(lambda: "Kalvento ended (status 137)" in run.output(), 10), "SIGKILL ends Kalvento")
        # The helper hears the end at once and resets one watchdog interval later: a
        # second here (15 s by default).
        status = lambda: run.simmac("status")
        check(eventually(lambda: "CH0C=00 CH0J=00 ACLC=4" in status() and "sleep: allowed" in status(), 15),
              "after a SIGKILL the helper's watchdog hands the machine back", status())
    finally:
        run.stop()


def a_mac_that_is_no_macbook():
    # A Mac without a battery: the notice, then the program ends.
    run = Run("mac-mini", KALVENTO_FRESH="1", KALVENTO_KEEP_RUNNING="1", KALVENTO_PROFILE="mac-mini-m2")
    try:
        check(eventually(lambda: "label: Not running on a MacBook!" in run.showing(), 15),
              "a Mac that is no MacBook: the notice comes")
        check(run.press("Quit"), "its Quit is pressed")
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 10),
              "a Mac that is no MacBook: the program ends")
    finally:
        run.stop()


def unknown_macbook_profile():
    """A MacBook whose model the configuration does not list, as a profile file simmac can read."""
    profile = os.path.join(WORK, "unknown-macbook.plist")
    with open(os.path.join(REPO, "simmac/profiles/macbook-air-m2.plist"), "rb") as f:
        values = plistlib.load(f)
    values["ModelIdentifier"] = "Mac99,1"
    with open(profile, "wb") as f:
        plistlib.dump(values, f)
    os.chmod(WORK, 0o755)
    os.chmod(profile, 0o644)
    return profile


def an_unknown_macbook():
    # Asked; Quit ends.
    profile = unknown_macbook_profile()
    run = Run("unknown-macbook", KALVENTO_FRESH="1", KALVENTO_KEEP_RUNNING="1", KALVENTO_PROFILE=profile)
    try:
        check(eventually(lambda: "label: Unknown MacBook" in run.showing(), 15),
              "an unknown MacBook: the question comes")
        check(not "check box: Charge Control" in run.showing(), "the launch waits for the answer")
        check(run.press("Quit"), "its Quit is pressed")
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 10),
              "an unknown MacBook: Quit ends the program before the launch goes on")
        check(run.setting("DefaultsIsFirstStartKey") is None, "nothing after the check ran")
    finally:
        run.stop()


def an_unknown_macbook_when_the_session_ends():
    # The session ends while the question is up: nobody answers it.
    profile = unknown_macbook_profile()
    run = Run("unknown-macbook-sigterm", KALVENTO_FRESH="1", KALVENTO_KEEP_RUNNING="1", KALVENTO_PROFILE=profile)
    try:
        check(eventually(lambda: "label: Unknown MacBook" in run.showing(), 15), "asked again")
        os.kill(run.app_pid(), signal.SIGTERM)
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 10),
              "SIGTERM during the question ends the program")
        check(run.setting("DefaultsIsFirstStartKey") is None, "SIGTERM: nothing after the check ran")
    finally:
        run.stop()


def brightest(path, box):
    """The brightest grey level (0-255) inside box (x, y, width, height) of the picture."""
    x, y, w, h = box
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "gray", "-format",
                          "%[fx:255*maxima]", "info:"], capture_output=True, text=True).stdout
    return float(out or 0)


def without_a_mouse_and_in_the_dark():
    run = Run("keyboard", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    display = run.display_env()
    key = lambda *keys: xdotool("key", *keys, env=display)
    status = lambda: run.simmac("status")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in status(), 20), "without a mouse: charge control holds at 80%")
        # Ctrl+F8 reaches the status item, Return opens its popover.
        key("ctrl+F8")
        time.sleep(0.3)
        key("Return")
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 5), "the popover opens by keyboard")

        # The limit slider: a screen reader sets the upper knob, the arrow keys move the lower one.
        showing = run.showing()
        check("slider: Lower limit" in showing and "slider: Upper limit" in showing,
              "a screen reader finds the two knobs as sliders", "\n".join(showing))
        run.simmac("level", "75")
        result = run.as_user("/usr/bin/python3", os.path.abspath(__file__), "--probe", "--slider", "Upper limit", "70",
                             timeout=30)
        check(result.stdout.strip() == "70.0", f"the screen reader sets the upper limit to 70 ({result.stdout.strip()})",
              result.stderr[-600:])
        upper = lambda: run.setting("DefaultsChargeControlUpperLimitKey")
        check(eventually(lambda: upper() == 0.7, 10), f"the settings file holds 0.7 ({upper()})")
        check(eventually(lambda: "SMC: CH0C=01" in status(), 15) and "CH0C=01" in status(),
              "above the new limit charging stays stopped", status())
        box = run.extents("Charge limits")
        if check(box is not None, "the limit slider is on screen"):
            # A click beside the knobs gives the slider the keyboard; the lower knob has it.
            xdotool("mousemove", str(box[0] + 6), str(box[1] + 8), "click", "1", env=display)
            key("Right", "Right")
            lower = lambda: run.setting("DefaultsChargeControlLowerLimitKey")
            check(eventually(lambda: lower() == 0.52, 10), f"two presses of Right: the lower limit is 0.52 ({lower()})")

        # The appearance turns dark: the gear stays visible.
        dark = os.path.join(run.folder, "home/config/.GlobalPreferences.plist")
        with open(dark, "wb") as f:
            plistlib.dump({"AppleInterfaceStyle": "Dark"}, f)
        gear = run.extents("Menu")
        if check(gear is not None, "the gear is on screen"):
            shot = lambda: screen_picture(run, "dark-popover")
            check(eventually(lambda: brightest(shot(), gear) > 150, 10),
                  f"in the dark the gear is drawn light ({brightest(shot(), gear)})")
        os.remove(dark)

        # The shortcuts the gear menu shows.
        key("ctrl+comma")
        check(eventually(lambda: "check box: Show news at startup" in run.showing(), 10),
              "Ctrl+, in the popover opens the preferences")
        check("push button: Menu" not in run.showing(), "the popover closes for the preferences")
        question = "label: Are you sure you want to quit Kalvento?"
        key("ctrl+q")
        check(eventually(lambda: question in run.showing(), 10), "Ctrl+Q in the preferences asks to quit")
        check(run.press("Cancel"), "Cancel is pressed")
        check(eventually(lambda: question not in run.showing(), 10) and run.app_pid() is not None,
              "Cancel keeps Kalvento running")
        run.click_status_item()
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 5), "the popover opens again")
        key("ctrl+q")
        check(eventually(lambda: question in run.showing(), 10), "Ctrl+Q in the popover asks to quit")
        check(run.press("Quit"), "Quit is pressed")
        check(eventually(lambda: "Kalvento ended (status 0)" in run.output(), 15), "Ctrl+Q ends Kalvento")
    finally:
        run.stop()


def the_dock_tile_without_a_window_manager():
    # Runs here have no window manager (KALVENTO_WINDOW_MANAGER=none), so no taskbar: "Show Kalvento in the Dock" puts no window on screen.
    run = Run("dock", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    display = run.display_env()
    tile = lambda: xdotool("search", "--onlyvisible", "--name", "^Kalvento$", env=display).split()
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "the Dock: charge control holds")
        run.click_status_item()
        check(eventually(lambda: "push button: Menu" in run.showing(), 5), "the Dock: the popover opens")
        xdotool("key", "ctrl+comma", env=display)
        check(eventually(lambda: "check box: Show Kalvento in the Dock" in run.showing(), 10),
              "the Dock: the preferences open")
        check(run.press("Show Kalvento in the Dock"), "\"Show Kalvento in the Dock\" is pressed")
        check(eventually(lambda: run.setting("DefaultsShowDockIconKey") is True, 5), "DefaultsShowDockIconKey is true")
        run.showing()  # the switch's work on the main queue is done once it answers again
        check(not tile(), "without a window manager no Dock tile stands at the top left of the screen")
        check(run.press("Show Kalvento in the Dock"), "\"Show Kalvento in the Dock\" is pressed again")
        check(eventually(lambda: run.setting("DefaultsShowDockIconKey") is False, 5), "DefaultsShowDockIconKey is false")
        # No title bar without a window manager: the keyboard closes the preferences.
        xdotool("key", "ctrl+w", env=display)
        check(eventually(lambda: "check box: Show Kalvento in the Dock" not in run.showing(), 5),
              "Ctrl+W closes the preferences")
    finally:
        run.stop()


def open_preferences(run):
    """The gear menu's "Preferences…" (its sixth item); True once the General pane shows."""
    return choose_in_gear_menu(run, *["Down"] * 6) and eventually(
        lambda: "check box: Show news at startup" in run.showing(), 10)


def break_the_helper(run):
    """Puts a file that is no program where the installed helper was and ends the helper that runs from it."""
    path = os.path.join(run.folder, "system-root/Library/PrivilegedHelperTools/de.quorvantis.kalvento.helper")
    running = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == path:
                running.append(int(pid))
        except OSError:
            pass
    with open(path + ".new", "w") as f:
        f.write("not a program")
    os.chmod(path + ".new", 0o755)
    os.rename(path + ".new", path)
    for pid in running:
        os.kill(pid, signal.SIGTERM)
    return path


def repairing_and_removing_a_broken_helper():
    run = Run("broken-helper", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    showing = lambda name: lambda: name in run.showing()
    display = run.display_env()
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "a broken helper: charge control holds")
        check(open_preferences(run), "a broken helper: the preferences open")
        check(eventually(showing("push button: Reinstall"), 10), "an installed helper offers \"Reinstall\"")
        path = break_the_helper(run)
        check(eventually(showing("label: ⚠️ installation corrupted"), 30) and "push button: Repair" in run.showing(),
              "a broken installation: \"⚠️ installation corrupted\" and \"Repair\"")
        check(run.press("Repair"), "\"Repair\" is pressed")
        check(eventually(showing("push button: Reinstall"), 30) and "label: 0.5.1" in run.showing(),
              "Repair installs the helper again: its version and \"Reinstall\"", "\n".join(run.showing()))
        check(os.path.getsize(path) > 1000, "the helper's program is back in place")
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20)
              and run.setting("EnableChargeControlKey") is True, "after the repair charge control holds again")

        break_the_helper(run)
        check(eventually(showing("push button: Repair"), 30), "broken again: \"Repair\"")
        check(run.press("Remove") and eventually(showing("label: Remove Helper App?"), 10),
              "\"Remove\" asks whether to remove the helper")
        # The question's default button is its "Remove".
        xdotool("key", "Return", env=display)
        check(eventually(showing("label: Uninstallation Successfull"), 30), "a broken helper is removed",
              "\n".join(run.showing()))
        check(run.press("OK"), "the notice is answered")
        check(eventually(showing("label: ⛔️ not installed"), 15) and not os.path.exists(path),
              "after the removal: \"⛔️ not installed\" and no helper file")
        check(run.setting("EnableChargeControlKey") is False, "after the removal EnableChargeControlKey is false")
    finally:
        run.stop()


def the_alerts_pane():
    # A temperature changes no power source: only the next cycle sees it, here within 2 s (10 s by default).
    run = Run("alerts", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1",
              KALVENTO_LOG="INFO,NOTIFICATIONS,HELPER_TOOL", KALVENTO_UPDATE_INTERVAL="2")
    cycles = lambda: run.output().count("Installed helper version")
    printed = lambda: [line for line in run.output().splitlines() if line.startswith("notification: ")]

    def toggle(box, key, value):
        check(run.press(box) and eventually(lambda: run.setting(key) is value, 5),
              f"\"{box}\" is switched {'on' if value else 'off'}")

    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "the alerts: charge control holds")
        check(open_preferences(run) and run.press("Alerts")
              and eventually(lambda: "check box: Mute all notifications and sounds" in run.showing(), 5),
              "the Alerts pane shows")
        toggle("Play sound when charging started", "DefaultsPlaySoundWhenChargingStartedKey", True)
        run.simmac("level", "42")
        check(eventually(lambda: "notification: Charging to 80%: Kalvento is charging to 80% (sound: message-new-instant)"
                         in printed(), 20), "charging started: the notice comes with its sound", "\n".join(printed()))
        check("notification: Low Charging Level: Your charging level dopped below 50%" in printed(),
              "the low level: the notice comes without a sound", "\n".join(printed()))

        toggle("Notify when charging stopped", "DefaultsNotifyWhenChargingStoppedKey", False)
        run.simmac("level", "90")
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "above the limit charging stops")
        # The cycle that stopped charging has ended once the next one begins.
        stopped = cycles()
        check(eventually(lambda: cycles() > stopped, 10), "the cycles go on")
        check(not any(line.startswith("notification: Charging Stopped") for line in printed()),
              "switched off, \"Charging Stopped\" is not shown", "\n".join(printed()))

        toggle("Mute all notifications and sounds", "DefaultsMuteAllNotificationsAndSoundsKey", True)
        count = len(printed())
        run.simmac("temperature", "40")
        # Muted, the notice is dropped where it is logged.
        check(eventually(lambda: "User notification: Battery too Hot" in run.output(), 20),
              "a hot battery is noticed (the log says so)")
        check(len(printed()) == count, "muted, a hot battery shows nothing", "\n".join(printed()[count:]))
        toggle("Mute all notifications and sounds", "DefaultsMuteAllNotificationsAndSoundsKey", False)
        run.simmac("temperature", "5")
        check(eventually(lambda: "notification: Battery too Cold ❄️: Power off your MacBook to prevent battery wear"
                         in printed(), 20), "unmuted, a cold battery is told", "\n".join(printed()))
    finally:
        run.stop()


def a_quick_click_in_the_gear_menu():
    run = Run("quick-click", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1")
    display = run.display_env()
    autostart = os.path.join(run.folder, "home/config/autostart/de.quorvantis.kalvento.desktop")
    try:
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 20), "a quick click: charging is held")
        run.click_status_item()
        if not eventually(lambda: "push button: Menu" in run.showing(), 5):
            run.click_status_item()
        windows = set(run.windows())
        opened = run.press("Menu") and eventually(lambda: set(run.windows()) - windows, 5)
        if not check(opened, "a quick click: the gear menu opens"):
            return
        menu = (set(run.windows()) - windows).pop()
        place = xdotool("getwindowgeometry", "--shell", menu, env=display)
        x, y = (int(re.search(rf"^{key}=(-?\d+)", place, re.M).group(1)) for key in ("X", "Y"))
        # "Launch at Login" is the menu's sixth item, after a separator.
        # xdotool's click presses and releases at once, as a tap on a
        # touchpad does.
        xdotool("mousemove", str(x + 70), str(y + 100), "click", "1", env=display)
        # The tap's press would have closed the popover before its release chose the item.
        check(eventually(lambda: os.path.exists(autostart), 5), "the tap switches launch at login on")
        check("push button: Menu" in run.showing(), "a tap on the popover's own menu leaves the popover open")
    finally:
        run.stop()


def probe_server():
    """Answers each request line ({"press": …, "extents": …}) with the lines probe() prints, as one JSON line."""
    for line in sys.stdin:
        request = json.loads(line)
        lines = []
        probe(press=request.get("press"), extents=request.get("extents"), out=lines.append)
        print(json.dumps(lines), flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--probe-server":
        probe_server()
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--probe":
        option, name = (sys.argv[2], sys.argv[3]) if len(sys.argv) > 3 else (None, None)
        probe(press=name if option == "--press" else None, extents=name if option == "--extents" else None,
              slider=name if option == "--slider" else None, value=sys.argv[4] if len(sys.argv) > 4 else None)
        return 0
    scenarios = (a_new_user, a_user_with_charge_control, the_appearance, the_popover_and_notifications,
                 the_popover_buttons_and_switch, the_popover_slider_and_preferences, quitting_with_charge_control_on,
                 a_signal_during_the_quit_question, uninstalling_while_kalvento_runs, stopping_a_run,
                 *SLEEP_SCENARIOS, the_news_window, no_news_window_on_a_404, a_killed_application,
                 a_mac_that_is_no_macbook, an_unknown_macbook, an_unknown_macbook_when_the_session_ends,
                 without_a_mouse_and_in_the_dark, the_dock_tile_without_a_window_manager,
                 repairing_and_removing_a_broken_helper, the_alerts_pane, a_quick_click_in_the_gear_menu)
    if len(sys.argv) > 1 and sys.argv[1] == "--list":
        print("\n".join(s.__name__ for s in scenarios))
        return 0
    chosen = sys.argv[3:]  # names of scenarios to run alone (ctest runs each on its own)
    unknown = set(chosen) - {s.__name__ for s in scenarios}
    if unknown:
        print("no such scenario: " + ", ".join(sorted(unknown)))
        return 2
    for scenario in (s for s in scenarios if not chosen or s.__name__ in chosen):
        try:
            scenario()
        except Exception as error:  # a scenario that cannot run is a failure, the next still runs
            check(False, f"{scenario.__name__}: {error}")
    if failures:
        print(f"{len(failures)} failure(s); pictures in {WORK}")
        return 1
    # Every scenario is a test of its own: a passing one leaves nothing behind.
    subprocess.run(["rm", "-rf", WORK])
    print("0 failure(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
