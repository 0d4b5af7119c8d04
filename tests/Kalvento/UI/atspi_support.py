# What the AT-SPI tests of the gallery share: a display of their own, the
# record of failed checks, and a walk over the accessible tree.
import os
import subprocess
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def start_display():
    """Xvfb on a free display; answers the process and the display's name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[write_end], stderr=subprocess.DEVNULL)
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


def run_tests(work, tests):
    """Runs each test (given pyatspi) on a display of its own, removes `work`, and exits 1 on failure."""
    xvfb, display = start_display()
    os.environ["DISPLAY"] = display
    try:
        import pyatspi
        for test in tests:
            test(pyatspi)
    finally:
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", work])
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)
    print("ok")
