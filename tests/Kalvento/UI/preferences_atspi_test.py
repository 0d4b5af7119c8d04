#!/usr/bin/python3
# The preferences window of kalvento-gallery on a display of its own, driven
# as a screen reader would: AT-SPI presses each toolbar item and reads the
# window's title and the pane's controls, the drop-down lists by what they
# set and the captions that label them; Ctrl+Q then quits. Then the news window, run as the
# unprivileged user nobody (web content never renders in a root process),
# shows a local page.
#
# Run under dbus-run-session; a part named runs alone (ctest runs them beside
# each other, each on a display of its own), none named: all of them.
#   dbus-run-session -- /usr/bin/python3 preferences_atspi_test.py GALLERY NEWS_PAGE_FOLDER [light|dark|news]
# With KALVENTO_SCREENSHOTS=<folder>, the windows' pictures are kept there
# (preferences-*.png and news.png, the ones in docs/).
import functools
import http.server
import os
import pwd
import subprocess
import sys
import tempfile
import threading
import time

from xvfb_support import check, collect, eventually, extents, find, keep_screen, press, run_tests, walk, xdotool

GALLERY = sys.argv[1]
NEWS_PAGES = sys.argv[2]
WORK = tempfile.mkdtemp(prefix="preferences-atspi-")
# Pictures are taken only to be kept: they wait for the window's new size.
SCREENSHOTS = bool(os.environ.get("KALVENTO_SCREENSHOTS"))
PANES = ["General", "Charge Control", "Appearance", "Alerts", "Updates"]
# Each drop-down list: what it is called, and the caption that labels it.
DROP_DOWNS = {
    "Temperature unit": "Temperature unit:",
    "Menu bar icon": "Menu bar icon:",
    "On battery, show": "On battery, show:",
    "While charging, show": "While charging, show:",
    "While on hold, show": "While on hold, show:",
    "When the Mac sleeps while charging to the limit": "When the Mac sleeps:",
    "Stop discharging": "Stop discharging:",
    "Maximum temperature": "Maximum temperature:",
}


def find_frame(pyatspi, title):
    """A top-level window of the application, whatever role Qt gives it."""
    return find(pyatspi, lambda window: window.name == title, limit=30, showing=False, windows_only=True)


def showing(pyatspi, root, roles):
    return [node for node in walk(root)
            if node.getRoleName() in roles and node.getState().contains(pyatspi.STATE_SHOWING)]


def finish(process, out):
    process.terminate()  # the quit flow, as for a Quit command
    return collect(process, out, "the gallery did not end")


def labelled_by(pyatspi, node):
    """The names of the nodes that label `node`."""
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def preferences(pyatspi, dark):
    out = open(os.path.join(WORK, "preferences.out"), "w+")
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    arguments = [GALLERY] + (["--dark"] if dark else []) + ["preferences", "--discharging"]
    process = subprocess.Popen(arguments, stdout=out, stderr=subprocess.STDOUT, env=env)
    suffix = "-dark" if dark else ""
    drop_downs = {}
    quit_by_key = False
    try:
        frame = find_frame(pyatspi, "General")
        check(frame is not None, "the preferences window is visible to AT-SPI")
        if frame is None:
            return
        bar = next((n for n in walk(frame) if n.name == "Toolbar"), None)
        check(bar is not None, "the toolbar is read")
        if bar is None:
            return
        # Exclusive items that stay pressed: Qt calls them check boxes.
        buttons = {b.name: b for b in showing(pyatspi, bar, ("push button", "toggle button", "check box"))}
        check(all(pane in buttons for pane in PANES), f"the toolbar's items are read: {sorted(buttons)}")
        for pane in PANES:
            if pane not in buttons:
                continue
            check(press(buttons[pane], "Press", "Toggle"), f"{pane} can be pressed")
            check(eventually(lambda: frame.name == pane, 10, 0.1),
                  f"the window's title reads {pane!r} ({frame.name!r})")
            if SCREENSHOTS:
                time.sleep(0.3)  # the window has its new size on screen
            unnamed = [node.getRoleName() for node in showing(pyatspi, frame, ("push button", "check box", "combo box"))
                       if not node.name]
            check(not unnamed, f"every control of {pane} has a name ({unnamed})")
            for box in showing(pyatspi, frame, ("combo box",)):
                drop_downs[box.name] = labelled_by(pyatspi, box)
            name = f"preferences-{pane.lower().replace(' ', '-')}{suffix}.png"
            keep_screen(WORK, extents(pyatspi, frame), name)
        if not dark:
            check(drop_downs == {name: [caption] for name, caption in DROP_DOWNS.items()},
                  f"each drop-down list is named for what it sets and labelled by its caption: {drop_downs}")
            # The quit flow from the keyboard, as from the popover's menu.
            xdotool("key", "ctrl+q", check=True)
            quit_by_key = eventually(lambda: process.poll() is not None, 10, 0.1)
            check(quit_by_key, "Ctrl+Q in the preferences quits")
    finally:
        text = finish(process, out)
    if not dark:
        check(not quit_by_key or "terminated: 0\n" in text, "through the quit flow")
        for pane in PANES:
            check(f"pane: {pane}\n" in text, f"the gallery reports the pane {pane}")


def news():
    """The news window, as nobody, showing a page served from this machine."""
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        check(False, "there is a user nobody")
        return
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=NEWS_PAGES)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="news-home-")
    os.chown(home, nobody.pw_uid, nobody.pw_gid)
    out = open(os.path.join(WORK, "news.out"), "w+")
    env = {"DISPLAY": os.environ["DISPLAY"], "HOME": home, "TMPDIR": home, "QT_QPA_PLATFORM": "xcb",
           "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    process = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", GALLERY, "news", url],
                               stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        check(eventually(lambda: "news: loaded" in open(out.name).read(), 60, 0.1), "the news page loads")
        if SCREENSHOTS:
            time.sleep(1.0)  # painted
        geometry = xdotool("search", "--name", "Kalvento News", "getwindowgeometry", "--shell")
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if "X" in values:
            region = (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))
            keep_screen(WORK, region, "news.png")
        else:
            check(False, f"the news window is on screen ({geometry!r})")
    finally:
        text = finish(process, out)
        server.shutdown()
        subprocess.run(["rm", "-rf", home])
    check(f"news: loading {url}\n" in text, "the gallery reports the page it loads")


PARTS = {"light": lambda pyatspi: preferences(pyatspi, dark=False),
         "dark": lambda pyatspi: preferences(pyatspi, dark=True),
         "news": lambda pyatspi: news()}
run_tests(WORK, [PARTS[part] for part in (sys.argv[3:] or PARTS)])
