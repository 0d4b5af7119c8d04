# What the end-to-end tests on Xvfb share: a display of their own, the
# failures they collect, the AT-SPI tree and screenshots.
import os
import subprocess

failures = []


def check(condition, what, detail=""):
    """Reports `what` and returns `condition`; a failure also shows `detail`."""
    if not condition:
        failures.append(what)
    print(("ok:   " + what) if condition else ("FAIL: " + what + (":\n" + detail if detail else "")), flush=True)
    return condition


def collect(process, out, what):
    """Waits up to 20 s for `process` to end (then kills it: the failure `what`), prints its output from the
    file `out` and answers it."""
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        check(False, what)
    out.seek(0)
    text = out.read()
    out.close()
    print(text, end="", flush=True)
    return text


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
