# What the end-to-end tests on Xvfb share: a display of their own, the
# failures they collect, the AT-SPI tree and screenshots.
import os
import subprocess

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def start_display(noreset=False):
    """Xvfb on a free display (1024 × 768); answers the process and the display's name."""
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


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def screenshot(folder, name):
    path = os.path.join(folder, name)
    subprocess.run(["import", "-window", "root", path], check=True)
    return path


def end(xvfb, folder):
    """Stops the display, removes `folder` and reports; exits 1 when a check failed."""
    xvfb.terminate()
    xvfb.wait()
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
