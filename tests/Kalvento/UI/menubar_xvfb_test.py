#!/usr/bin/python3
# kalvento-gallery menubar on a display of its own, used as a person would:
# a click on the status button (xdotool) opens the popover under it with the
# button highlighted; a click on the desktop closes it and clears the
# highlight; a screen reader (AT-SPI) reads the button's name and title and
# finds its Press action. Without the mouse: Ctrl+F8 gives the status item
# the keyboard focus (drawn as a ring), Return or Space opens the popover,
# Escape gives the focus back. Light and dark.
#
# Run under dbus-run-session (the accessibility bus hangs off the session
# bus): dbus-run-session -- /usr/bin/python3 menubar_xvfb_test.py GALLERY [light|dark|pictures]
# A part named runs alone (ctest runs them beside each other, each on a
# display of its own); none named: all of them.
# With KALVENTO_SCREENSHOTS=<folder>, the menu bar with the open popover is
# kept there (menubar-light.png, menubar-dark.png, as in docs/), and the
# focused status item (menubar-focused-light.png, menubar-focused-dark.png).
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from xvfb_support import (check, click, end, eventually, extents, find, keep, named, press, screenshot, start_display,
                          stop, xdotool)

GALLERY = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="menubar-xvfb-")
NAME = "Kalvento, battery 57 %, charging"


def desktop_background():
    """A plain gradient on the root window, so screenshots show a desktop."""
    picture = os.path.join(WORK, "desktop.png")
    subprocess.run(["convert", "-size", "1024x768", "gradient:#5b7fa6-#a9bfd6", picture], check=True)
    subprocess.run(["display", "-window", "root", picture], timeout=20)


class Gallery:
    """The gallery's menubar command; its lines are read as they come."""

    def __init__(self, arguments):
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        self.process = subprocess.Popen([GALLERY] + arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=env, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, wanted, limit=15):
        """Waits for the line `wanted` after those already taken; answers whether it came."""
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line == wanted:
                return True
        return False

    def stop(self):
        stop(self.process, 20, "the gallery did not end on SIGTERM")
        print("\n".join(self.seen), flush=True)


def window_geometry(name):
    """x, y, width, height of our top-level window titled `name`."""
    ids = xdotool("search", "--onlyvisible", "--name", f"^{name}$").split()
    if not ids:
        return None
    info = subprocess.run(["xwininfo", "-id", ids[0]], capture_output=True, text=True, check=True).stdout
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
            int(values["Height"]))


def lightness(path, x, y):
    text = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.intensity)]", "info:"],
                          capture_output=True, text=True, check=True).stdout
    return int(text.strip())


def menubar(pyatspi, dark):
    look = "dark" if dark else "light"
    arguments = (["--dark"] if dark else []) + ["menubar", "--supply", "2", "--level", "57", "--height", "260"]
    gallery = Gallery(arguments)
    try:
        check(gallery.wait_for("status item: 57%"), f"{look}: the status item shows its title")
        button = find(pyatspi, named("push button", NAME), showing=False)
        check(button is not None, f"{look}: AT-SPI reads the status button's name")
        if button is None:
            return
        check(button.description == "57%", f"{look}: its description is the title ({button.description!r})")
        ex, ey, ew, eh = extents(pyatspi, button)
        check(ey == 0 and eh == 24 and ex + ew > 900, f"{look}: the button sits in the strip, right "
              f"({ex}, {ey}, {ew}, {eh})")
        centre = (ex + ew // 2, ey + eh // 2)
        plain = screenshot(WORK, f"{look}-closed.png")

        click(*centre)
        check(gallery.wait_for("popover: shown"), f"{look}: a click on the button opens the popover")
        check(gallery.wait_for("highlight: on"), f"{look}: the button is highlighted while it is open")
        popover = window_geometry("Popover")
        check(popover is not None, f"{look}: the popover window is on screen")
        if popover is None:
            return
        px, py, pw, ph = popover
        check(py == ey + eh, f"{look}: the popover hangs right below the button ({py})")
        check(px < centre[0] < px + pw, f"{look}: the popover spans the button's centre")
        check(ph == 260 + 10, f"{look}: the popover is as tall as its content and arrow ({ph})")
        # The highlight's backdrop: the button's left padding darkens (light)
        # or lightens (dark) against the plain strip, once painted.
        before = lightness(plain, ex + 2, 12)
        shots = []

        def highlighted():
            shots.append(screenshot(WORK, f"{look}-open.png"))
            return abs(lightness(shots[-1], ex + 2, 12) - before) > 12

        check(eventually(highlighted, 5, 0.1),
              f"{look}: the highlight shows on screen ({before} → {lightness(shots[-1], ex + 2, 12)})")
        shot = shots[-1]
        keep(shot, (px - 60, 0, 1024 - (px - 60), py + ph + 16), f"menubar-{look}.png")

        # A click inside the popover keeps it open; one on the desktop closes it.
        click(px + pw // 2, py + ph // 2)
        click(200, 500)
        check(gallery.wait_for("popover: closed"), f"{look}: a click on the desktop closes the popover")
        check(gallery.wait_for("highlight: off"), f"{look}: the highlight goes with it")
        check("popover: closed" not in gallery.seen[:-2], f"{look}: the click inside did not close it")
        check(window_geometry("Popover") is None, f"{look}: the popover window is gone")
        after = lightness(screenshot(WORK, f"{look}-after.png"), ex + 2, 12)
        check(abs(after - before) <= 3, f"{look}: the strip shows no highlight any more ({before}, {after})")

        # The button toggles: open again, then closed by the button itself.
        click(*centre)
        check(gallery.wait_for("popover: shown"), f"{look}: the button opens it again")
        click(*centre)
        check(gallery.wait_for("popover: closed"), f"{look}: and closes it")
        check(gallery.wait_for("highlight: off"), f"{look}: without the highlight")
        # The strip stands for the system's menu bar: a click on it beside
        # our item is a click outside the program.
        click(*centre)
        check(gallery.wait_for("popover: shown"), f"{look}: open once more")
        click(100, 12)
        check(gallery.wait_for("popover: closed"), f"{look}: a click on the menu bar beside the item closes it")
        keyboard(pyatspi, gallery, button, look, (ex, ey, ew, eh))
    finally:
        gallery.stop()


def keyboard(pyatspi, gallery, button, look, region):
    """The status item without the mouse: a screen reader's press, then the keys."""
    states = button.getState()
    check(states.contains(pyatspi.STATE_FOCUSABLE), f"{look}: the status button can take the focus")
    check(press(button, "Press"), f"{look}: AT-SPI offers the status button's Press action")
    check(gallery.wait_for("popover: shown"), f"{look}: a screen reader's press opens the popover")
    click(200, 500)
    check(gallery.wait_for("popover: closed"), f"{look}: closed again")

    for key in ("Return", "space"):
        xdotool("key", "ctrl+F8", check=True)
        check(gallery.wait_for("keyboard focus: on"), f"{look}: Ctrl+F8 gives the status item the focus")
        check(eventually(lambda: button.getState().contains(pyatspi.STATE_FOCUSED), 5),
              f"{look}: AT-SPI sees it focused")
        if key == "Return":
            time.sleep(0.2)  # painted
            x, y, w, h = region
            shot = screenshot(WORK, f"{look}-focused.png")
            keep(shot, (max(0, x - 120), 0, min(1024, x + w + 20) - max(0, x - 120), 40), f"menubar-focused-{look}.png")
        xdotool("key", key, check=True)
        check(gallery.wait_for("popover: shown"), f"{look}: {key} on the focused item opens the popover")
        click(200, 500)
        check(gallery.wait_for("popover: closed"), f"{look}: closed by a click elsewhere")

    xdotool("key", "ctrl+F8", check=True)
    check(gallery.wait_for("keyboard focus: on"), f"{look}: focused once more")
    xdotool("key", "Escape", check=True)
    check(gallery.wait_for("keyboard focus: off"), f"{look}: Escape gives the focus back")
    check("popover: shown" not in gallery.seen[-3:], f"{look}: and opens nothing")


def pictures():
    """icon and slider write PNG files of the drawings' size at the scale asked for."""
    # No display and no session bus: the accessibility bus stays the tests'.
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    for arguments, size in ((["icon", "--kind", "charging", "--level", "57", "--scale", "2"], "56x28"),
                            (["--dark", "icon", "--kind", "missing", "--template", "--scale", "3"], "84x42"),
                            (["slider", "0.2", "0.8", "--disabled"], "480x240")):
        out = os.path.join(WORK, "picture.png")
        done = subprocess.run([GALLERY] + arguments + ["--out", out], env=env, capture_output=True, text=True)
        check(done.returncode == 0 and done.stdout == f"wrote: {out}\n", f"{arguments[:2]} writes its picture")
        shape = subprocess.run(["identify", "-format", "%wx%h", out], capture_output=True, text=True).stdout
        check(shape == size, f"{arguments[:2]}: {shape}, not {size}")
        os.remove(out)
    for bad in (["icon", "--kind", "toaster"], ["icon", "--kind", "battery", "--scale", "0"], ["slider", "0.2"]):
        done = subprocess.run([GALLERY] + bad + ["--out", os.path.join(WORK, "bad.png")], env=env,
                              capture_output=True)
        check(done.returncode == 2 and not os.path.exists(os.path.join(WORK, "bad.png")), f"{bad} is refused")


def main():
    parts = sys.argv[2:] or ["pictures", "light", "dark"]
    xvfb, display = start_display(noreset=True)
    os.environ["DISPLAY"] = display
    try:
        import pyatspi
        if "pictures" in parts:
            pictures()
        if "light" in parts or "dark" in parts:
            desktop_background()
        for look in ("light", "dark"):
            if look in parts:
                menubar(pyatspi, dark=look == "dark")
    finally:
        end(xvfb, WORK)


main()
