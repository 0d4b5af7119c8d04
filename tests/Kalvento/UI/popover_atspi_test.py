#!/usr/bin/python3
# The popover against the simulated Mac, black-box: kalvento-gallery
# popover on a display of its own (Xvfb), driven as a user and a screen
# reader would. AT-SPI reads the battery pane and presses "Discharge to
# 80%", simmac must then show the adapter virtually disconnected; xdotool
# drags the upper knob to about 90 %, and the settings file and the
# controller must then hold about 0.9. Then the keyboard: Tab reaches the
# lower knob, then the upper one; Home and End move only the focused knob,
# within its range (up to or down to the other knob), and the settings
# file follows.
#
# Run by popover_end_to_end_test, which starts the private system bus and
# simmac and installs the helper; under dbus-run-session (the accessibility
# bus hangs off the session bus):
#   popover_atspi_test.py GALLERY SIMMAC
# With KALVENTO_SCREENSHOTS=<folder>, pictures of the open popover, light
# and dark, go there (popover-light.png, popover-dark.png), and of the slider
# with the keyboard on its upper knob (slider-focus-light.png,
# slider-focus-dark.png).
import os
import plistlib
import re
import subprocess
import sys
import tempfile
import threading
import time

from xvfb_support import (check, eventually, extents, failures, find, keep_screen, named, press, start_display, stop,
                          stop_display, walk, window_of, xdotool)

GALLERY, SIMMAC = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix="popover-atspi-")


class Gallery:
    """kalvento-gallery popover, its output lines collected as they come."""

    def __init__(self, display, dark=False):
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1")
        args = [GALLERY] + (["--dark"] if dark else []) + ["popover", "--enable", "--limits", "0.5", "0.8"]
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, pattern, limit=20):
        deadline = time.time() + limit
        while time.time() < deadline:
            for line in list(self.lines):
                found = re.search(pattern, line)
                if found:
                    return found
            time.sleep(0.05)
        return None

    def stop(self):
        stop(self.process, 10)


def simmac_status():
    return subprocess.run([SIMMAC, "status"], capture_output=True, text=True).stdout


def screenshot(pyatspi, name):
    """With KALVENTO_SCREENSHOTS set, keeps the popover's window there as `name`."""
    if not os.environ.get("KALVENTO_SCREENSHOTS"):
        return
    window = window_of(find(pyatspi, named("label", "Battery")))
    time.sleep(1.5)  # the status text's fade; the popover may grow with it
    keep_screen(WORK, extents(pyatspi, window), name)


def knobs(pyatspi):
    """The two knobs as a screen reader finds them: (lower, upper)."""
    return (find(pyatspi, named("slider", "Lower limit")), find(pyatspi, named("slider", "Upper limit")))


def values(knob_pair):
    return tuple(int(round(knob.queryValue().currentValue)) for knob in knob_pair)


def focus_knobs(pyatspi):
    """Tab from the charge-control switch onto the lower knob; answers the knobs, or None."""
    toggle = find(pyatspi, named("check box", "Charge Control"))
    pair = knobs(pyatspi)
    if not check(toggle is not None and None not in pair, "the switch and the two knobs are read"):
        return None
    toggle.queryComponent().grabFocus()
    check(eventually(lambda: toggle.getState().contains(pyatspi.STATE_FOCUSED), 5), "the switch takes the focus")
    xdotool("key", "Tab", check=True)
    check(eventually(lambda: pair[0].getState().contains(pyatspi.STATE_FOCUSED), 5), "Tab reaches the lower knob")
    return pair


def slider_keys(pyatspi, gallery, settings):
    """Home and End per knob, from 50-90: each key moves only the knob with the focus."""
    pair = focus_knobs(pyatspi)
    if pair is None:
        return
    xdotool("key", "Tab", check=True)
    check(eventually(lambda: pair[1].getState().contains(pyatspi.STATE_FOCUSED), 5), "Tab reaches the upper knob")

    def stored():
        try:
            with open(settings, "rb") as file:
                found = plistlib.load(file)
            return (round(found["DefaultsChargeControlLowerLimitKey"] * 100),
                    round(found["DefaultsChargeControlUpperLimitKey"] * 100))
        except Exception:
            return None

    start = values(pair)
    steps = [("Home", "upper knob", (start[0], start[0])),
             ("End", "upper knob", (start[0], 100)),
             ("Page_Down Page_Down", "upper knob", (start[0], 80)),
             ("shift+Tab End", "lower knob", (80, 80)),
             # The controller keeps a lower limit of 10 % at least.
             ("Home", "lower knob", (10, 80))]
    for keys, knob, expected in steps:
        xdotool("key", *keys.split(), check=True)
        check(eventually(lambda: values(pair) == expected and stored() == expected, 10),
              f"{keys} on the {knob}: {expected} (read {values(pair)}, stored {stored()})")


def focus_picture(pyatspi, name):
    """With KALVENTO_SCREENSHOTS set, keeps the slider with the keyboard on its upper knob there."""
    if not os.environ.get("KALVENTO_SCREENSHOTS"):
        return
    pair = focus_knobs(pyatspi)
    if pair is None:
        return
    xdotool("key", "Tab", check=True)
    time.sleep(0.5)  # painted
    keep_screen(WORK, extents(pyatspi, find(pyatspi, lambda node: node.name == "Charge limits")), name)


def main():
    xvfb, display = start_display()
    os.environ["DISPLAY"] = display
    import pyatspi  # once the session has its own runtime folder (start_display)

    gallery = Gallery(display)
    try:
        settings = gallery.wait_for(r"^settings: (.*)$")
        status = gallery.wait_for(r"^status: .*level (\d+) %")
        if not check(settings and status, "the gallery reports its settings and a first update: %s" % gallery.lines):
            return
        level = status.group(1)
        shown = find(pyatspi, lambda node: node.getRoleName() == "label" and node.name == level + "%")
        check(shown is not None, "the battery pane shows the simulated level %s%%" % level)
        state = find(pyatspi, lambda node: node.getRoleName() == "label" and node.name in (
            "Charging with", "Discharging with"))
        check(state is not None, "the battery pane shows the power state")

        button = find(pyatspi, named("push button", "Discharge to 80%"))
        buttons = [] if button else [node.name for app in pyatspi.Registry.getDesktop(0) if app is not None
                                     for node in walk(app) if node.getRoleName() == "push button"]
        if check(button is not None, "a button \"Discharge to 80%%\" among %s; %s" % (buttons, gallery.lines[-4:])):
            check(eventually(lambda: button.getState().contains(pyatspi.STATE_ENABLED), 20), "discharging can start")
            press(button)
            check(eventually(lambda: "virtually disconnected" in simmac_status(), 20),
                  "simmac shows the adapter virtually disconnected:\n" + simmac_status())
            stop_button = find(pyatspi, named("push button", "Stop Discharging"))
            if check(stop_button is not None, "the button then offers \"Stop Discharging\""):
                press(stop_button)
                check(eventually(lambda: "virtually disconnected" not in simmac_status(), 20), "discharging stops")

        slider = find(pyatspi, lambda node: node.name == "Charge limits")
        if check(slider is not None, "the limit slider"):
            left, top, _, _ = extents(pyatspi, slider)
            x, y = left + 180, top + 60  # the upper knob at 0.8
            xdotool("mousemove", str(x), str(y), "mousedown", "1", check=True)
            for step in range(1, 11):
                xdotool("mousemove", str(x + 2 * step), str(y), check=True)
                time.sleep(0.03)
            xdotool("mouseup", "1", check=True)

            def stored():
                try:
                    with open(settings.group(1), "rb") as file:
                        return plistlib.load(file).get("DefaultsChargeControlUpperLimitKey")
                except Exception:
                    return None

            check(eventually(lambda: stored() is not None and abs(stored() - 0.9) < 0.011, 20),
                  "the settings file holds about 0.9: %s" % stored())
            check(gallery.wait_for(r"^status: .*limits 50-90 %") is not None,
                  "the controller holds the battery at 90 %%: %s" % gallery.lines[-3:])
        screenshot(pyatspi, "popover-light.png")
        slider_keys(pyatspi, gallery, settings.group(1))
        focus_picture(pyatspi, "slider-focus-light.png")
    finally:
        gallery.stop()
    if os.environ.get("KALVENTO_SCREENSHOTS"):
        dark = Gallery(display, dark=True)
        try:
            dark.wait_for(r"^status: ")
            screenshot(pyatspi, "popover-dark.png")
            focus_picture(pyatspi, "slider-focus-dark.png")
        finally:
            dark.stop()
    stop_display(xvfb)


main()
if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("ok")
