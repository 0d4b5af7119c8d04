#!/usr/bin/python3
# kalvento-gallery on a display of its own, driven as a screen reader would:
# Xvfb on a free display, the gallery with accessibility on, and AT-SPI
# (pyatspi) reading the alert's texts, ticking its box and pressing a
# button, and the keyboard's Escape; the gallery reports the answer. A screenshot must show the
# colour emoji as colour, not as a box.
#
# Run under dbus-run-session (the accessibility bus hangs off the session
# bus): dbus-run-session -- /usr/bin/python3 gallery_atspi_test.py GALLERY
# With KALVENTO_SCREENSHOTS=<folder>, the alerts' pictures are kept there
# (alert-install-helper.png is the one in docs/).
import os
import subprocess
import sys
import tempfile
import time

import xvfb_support
from xvfb_support import (application_of, check, collect, eventually, extents, find, keep, press, run_tests, walk,
                          window_of, xdotool)

GALLERY = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="gallery-atspi-")


def find_alert(pyatspi, message):
    """The application that shows the label `message`."""
    return application_of(find(pyatspi, lambda node: node.getRoleName() == "label" and node.name == message))


def controls(pyatspi, app):
    found = {"label": [], "push button": [], "check box": []}
    for node in walk(app):
        role = node.getRoleName()
        if role in found and node.getState().contains(pyatspi.STATE_SHOWING):
            found[role].append(node)
    return found


def red_pixels(path, extents):
    """How many strongly red pixels lie inside `extents` (x, y, width, height)."""
    x, y, width, height = extents
    ppm = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "ppm:-"],
                         check=True, capture_output=True).stdout
    # P6 header: magic, width, height and maximum, each followed by one
    # blank, then the bytes.
    fields, i = [], 0
    while len(fields) < 4:
        while ppm[i:i + 1].isspace():
            i += 1
        j = i
        while not ppm[j:j + 1].isspace():
            j += 1
        fields.append(ppm[i:j])
        i = j
    rest = ppm[i + 1:]
    w, h = int(fields[1]), int(fields[2])
    count = 0
    for i in range(0, w * h * 3, 3):
        r, g, b = rest[i], rest[i + 1], rest[i + 2]
        if r > 180 and g < 90 and b < 90:
            count += 1
    return count


def run_gallery(arguments, command="alert"):
    out = open(os.path.join(WORK, "gallery.out"), "w+")
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    process = subprocess.Popen([GALLERY, command] + arguments, stdout=out, stderr=subprocess.STDOUT, env=env)
    return process, out


def finish(process, out):
    text = collect(process, out, "the gallery did not end after the answer")
    return process.returncode, text


def sleep_notice_with_emoji(pyatspi):
    title = "Charging ⛔️ paused"
    message = "The helper app is ⛔️ not installed, so charging 🔥 could not be paused."
    process, out = run_gallery(["showSleepNotice", "--title", title, "--message", message])
    try:
        app = find_alert(pyatspi, title)
        check(app is not None, "the alert is visible to AT-SPI")
        if app is None:
            return
        found = controls(pyatspi, app)
        names = [label.name for label in found["label"]]
        check(title in names and message in names, f"the alert's texts are read: {names}")
        message_label = next(label for label in found["label"] if label.name == message)
        shot = xvfb_support.screenshot(WORK, "sleep-notice.png")
        keep(shot, extents(pyatspi, window_of(message_label)), "alert-sleep-notice.png")
        reds = red_pixels(shot, extents(pyatspi, message_label))
        check(reds > 20, f"the emoji are drawn in colour ({reds} red pixels)")
        boxes = found["check box"]
        check(len(boxes) == 1 and boxes[0].name == "Do not show this message again", "one suppression box")
        check(press(boxes[0], "Toggle", "Press"), "the box can be ticked")
        check(eventually(lambda: boxes[0].getState().contains(pyatspi.STATE_CHECKED), 5, 0.05), "the box is ticked")
        buttons = found["push button"]
        check([b.name for b in buttons] == ["OK"], f"the notice's one button: {[b.name for b in buttons]}")
        check(press(buttons[0], "Press"), "the button can be pressed")
    finally:
        status, text = finish(process, out)
    check(status == 0, f"the gallery ends well ({status})")
    check("answer: 1000\nsuppression: on\n" in text, "the answer is reported with the ticked box")


def install_helper(pyatspi):
    process, out = run_gallery(["askUserToInstallHelper"])
    try:
        app = find_alert(pyatspi, "Install Helper App?")
        check(app is not None, "the install alert is visible to AT-SPI")
        if app is None:
            return
        found = controls(pyatspi, app)
        names = [label.name for label in found["label"]]
        check("The installation of a Helper App is required to control battery charging." in names,
              f"the install alert's text is read: {names}")
        buttons = {b.name: b for b in found["push button"]}
        check(set(buttons) == {"Install", "Skip"}, f"its buttons: {sorted(buttons)}")
        shot = xvfb_support.screenshot(WORK, "install-helper.png")
        keep(shot, extents(pyatspi, window_of(buttons["Skip"])), "alert-install-helper.png")
        check(press(buttons["Skip"], "Press"), "Skip can be pressed")
    finally:
        status, text = finish(process, out)
    check(status == 0, f"the gallery ends well ({status})")
    check("answer: 1001\n" in text and "result: true\n" in text, "Skip answers 1001 and the flow answers true")
    check("helper:" not in text, "skipping installs nothing")


def escape_answers(pyatspi):
    """Escape, typed as the alert comes up, answers with its cancel button: the only one, or Skip."""
    cases = [(["error", "--message", "The feed answered 500."], "update", "Update Error!", ["answer: 1000\n"]),
             (["askUserToLaunchAtLogin"], "alert", "Lauch Kalvento on Startup?",
              ["answer: 1001\n", "result: false\n"])]
    for arguments, command, title, expected in cases:
        process, out = run_gallery(arguments, command)
        try:
            app = find_alert(pyatspi, title)
            if not check(app is not None, f"{title}: the alert is visible to AT-SPI"):
                continue
            time.sleep(0.3)  # mapped and focused
            xdotool("key", "Escape", check=True)
        finally:
            status, text = finish(process, out)
        check(status == 0, f"{title}: the gallery ends well ({status})")
        check(all(line in text for line in expected), f"{title}: Escape answers {expected}")


run_tests(WORK, [sleep_notice_with_emoji, install_helper, escape_answers])
