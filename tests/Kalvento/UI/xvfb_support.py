# What the end-to-end tests on Xvfb share: a display of their own, the
# failures they collect, waiting, the AT-SPI tree (lookups, pressing),
# xdotool, screenshots and their crops, and ending processes.
import os
import shutil
import signal
import subprocess
import tempfile
import time

failures = []


def check(condition, what, detail=""):
    """Reports `what` and returns `condition`; a failure also shows `detail`."""
    if not condition:
        failures.append(what)
    print(("ok:   " + what) if condition else ("FAIL: " + what + (":\n" + detail if detail else "")), flush=True)
    return condition


def eventually(condition, limit=15.0, step=0.2):
    """Asks `condition` every `step` seconds until it holds or `limit` seconds have passed; answers it."""
    deadline = time.time() + limit
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


# --- processes -------------------------------------------------------------------------------------

def collect(process, out, what):
    """Waits up to 20 s for `process` to end (then kills it: the failure `what`), prints its output from the
    file `out` and answers it."""
    stop(process, 20, what, terminate=False)
    out.seek(0)
    text = out.read()
    out.close()
    print(text, end="", flush=True)
    return text


def stop(process, limit, what=None, terminate=True):
    """Ends `process` (SIGTERM, unless `terminate` is false: it ends by itself), killing it when it has not
    ended after `limit` seconds: then the failure `what`, when given."""
    if terminate and process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        if what:
            check(False, what)


def children(pid):
    """The ids of the processes whose parent is `pid`."""
    found = set()
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The name in parentheses may hold blanks; the parent's id follows the state.
                fields = f.read().rpartition(")")[2].split()
            if int(fields[1]) == pid:
                found.add(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


def end_if_running(pid, executable):
    """Ends the process `pid` when it still runs `executable` (its id may have been reused meanwhile)."""
    try:
        if os.readlink(f"/proc/{pid}/exe") == executable:
            os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


# --- the display -----------------------------------------------------------------------------------

def private_runtime_folder():
    """Gives this session's accessibility bus a socket of its own, before anything starts that bus: at-spi's
    bus launcher puts it in XDG_RUNTIME_DIR, else at ~/.cache/at-spi/bus, where the launcher of another test
    running beside this one (as the same user) replaces it. The session bus starts services with the folder
    too. Removed by end()."""
    folder = tempfile.mkdtemp(prefix="xvfb-runtime-")
    os.environ["XDG_RUNTIME_DIR"] = folder
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        subprocess.run(["dbus-update-activation-environment", f"XDG_RUNTIME_DIR={folder}"], check=False)
    return folder


def start_display(noreset=False):
    """Xvfb on a free display (1024 × 768), with a runtime folder of this process's own
    (private_runtime_folder()); answers the process and the display's name."""
    private_runtime_folder()
    read_end, write_end = os.pipe()
    command = ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"]
    # Without it the server resets, and loses the root window's picture,
    # whenever its last client leaves.
    if noreset:
        command.append("-noreset")
    xvfb = subprocess.Popen(command, pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def stop_display(xvfb):
    """Stops the display and removes the runtime folder start_display() made."""
    xvfb.terminate()
    xvfb.wait()
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if os.path.basename(runtime).startswith("xvfb-runtime-"):
        shutil.rmtree(runtime, ignore_errors=True)


def end(xvfb, folder):
    """Stops the display (stop_display()), removes `folder` and reports; exits 1 when a check failed."""
    stop_display(xvfb)
    subprocess.run(["rm", "-rf", folder])
    if failures:
        print(f"{len(failures)} failure(s)")
        raise SystemExit(1)
    print("ok")


def run_tests(work, tests):
    """Runs each test (given pyatspi) on a display of its own, removes `work`, and exits 1 on failure."""
    xvfb, display = start_display()
    os.environ["DISPLAY"] = display
    try:
        import pyatspi
        for test in tests:
            test(pyatspi)
    finally:
        end(xvfb, work)


def xdotool(*args, env=None, check=False):
    """Runs xdotool on the display of `env` (else this process's); answers its output."""
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, check=check).stdout


def click(x, y, button=1, env=None):
    xdotool("mousemove", str(x), str(y), "click", str(button), env=env, check=True)


# --- the AT-SPI tree -------------------------------------------------------------------------------

def walk(node, depth=0):
    """`node` and everything below it, to a depth of 40 (a cycle in a broken tree ends there)."""
    if depth > 40:
        return
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find(pyatspi, predicate, limit=20, showing=True, windows_only=False):
    """The first node of any application for which `predicate` holds (and, with `showing`, that is
    showing; with `windows_only`, among the applications' top-level windows only), looked for every 0.1 s
    up to `limit` seconds; None when there is none."""
    deadline = time.time() + limit
    while True:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            nodes = (app.getChildAtIndex(i) for i in range(app.childCount)) if windows_only else walk(app)
            for node in nodes:
                try:
                    if node is not None and (not showing or node.getState().contains(pyatspi.STATE_SHOWING)) \
                            and predicate(node):
                        return node
                except Exception:  # a node that went away while we asked
                    pass
        if time.time() >= deadline:
            return None
        time.sleep(0.1)


def named(role, name):
    return lambda node: node.getRoleName() == role and node.name == name


def application_of(node):
    while node is not None and node.getRoleName() != "application":
        node = node.parent
    return node


def window_of(node):
    """The top-level window that holds `node`."""
    while node is not None and node.parent is not None and node.parent.getRoleName() != "application":
        node = node.parent
    return node


def press(node, *actions):
    """Does the first of `actions` (default: "Press") the node offers; answers whether it could."""
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in actions or ("Press",):
        if wanted in names:
            action.doAction(names.index(wanted))
            return True
    return False


def extents(pyatspi, node):
    """The screen rectangle (x, y, width, height) of `node`."""
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


# --- pictures --------------------------------------------------------------------------------------

def screenshot(folder, name, display=None, env=None):
    """The whole screen (of `display`, else this process's) as `folder`/`name`."""
    path = os.path.join(folder, name)
    subprocess.run(["import", *(["-display", display] if display else []), "-window", "root", path], check=True,
                   env=env)
    return path


def crop(path, region, target):
    """Writes the part `region` (x, y, width, height) of the picture `path` to `target`."""
    x, y, width, height = region
    subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", target], check=True)
    return target


def keep(path, region, name):
    """With KALVENTO_SCREENSHOTS set, keeps the part `region` of the picture `path` there as `name`."""
    folder = os.environ.get("KALVENTO_SCREENSHOTS")
    if folder:
        crop(path, region, os.path.join(folder, name))


def keep_screen(work, region, name, display=None, env=None):
    """With KALVENTO_SCREENSHOTS set, keeps the part `region` of the screen there as `name` (the whole
    screen's picture goes to the folder `work`)."""
    if os.environ.get("KALVENTO_SCREENSHOTS"):
        keep(screenshot(work, name, display, env), region, name)
