#!/usr/bin/python3
# scripts/run as a person uses it beside other local accounts: what another
# account can reach of a run (not the privileged services, the display, the
# VNC server or the run's folders) and what the run's user can; a second
# terminal that loads the run's environment file; the desktop with a window
# manager, whose frames the preferences and an alert get.
#
#   run_environment_test.py REPO BUILD [SCENARIO...]   (no names: every scenario, one after the other)
#   run_environment_test.py --list                      the scenarios' names
# With KALVENTO_SCREENSHOTS=<folder>, the picture of the README is kept there
# (run-desktop.png).
import os
import pwd
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_xvfb_test import BUILD, WORK, Run, open_preferences  # noqa: E402
from xvfb_support import check, eventually, failures  # noqa: E402

PRIVILEGED = ["--dest=de.quorvantis.simmac", "--object-path=/de/quorvantis/simmac"]


class Stranger:
    """A local account of this machine that is not the run's, made for the test and removed after it."""

    def __init__(self):
        self.name = f"kvstranger{os.getpid() % 100000}"
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        self.name], check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)

    def run(self, *command, env=None):
        return subprocess.run(["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", *command],
                              env=env or {"PATH": os.environ["PATH"]}, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)


def privileged_call(runner, run, method, *args):
    """A call of simmac's privileged services as `runner` (a function that runs a command as someone)."""
    return runner("gdbus", "call", f"--address={run.system_bus}", *PRIVILEGED,
                  f"--method=de.quorvantis.simmac.Privileged.{method}", *args)


def another_account_is_kept_out():
    stranger = Stranger()
    run = None
    try:
        run = Run("closed", KALVENTO_KEEP_RUNNING="1")
        marker = os.path.join(WORK, "script-ran")
        script = os.path.join(WORK, "script.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nid -u >> '{marker}'\n")
        os.chmod(script, 0o700)
        os.chmod(WORK, 0o755)  # the script's path is what crosses the bus; simmac reads it as root
        nobody = pwd.getpwnam("nobody").pw_uid

        def as_run_user(*command):
            argv, env = run.user_command(*command)
            return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

        # The privileged services: refused to the stranger, served to the run's user.
        for method, args in (("RunScript", [script]), ("CreateAuthorization", ["[]", "0"]),
                             ("JobBless", ["0", "de.quorvantis.kalvento.helper", "1"])):
            refused = privileged_call(stranger.run, run, method, *args)
            check(refused.returncode != 0 and "AccessDenied" in refused.stderr
                  and f"serve only root and uid {nobody}, not uid {stranger.uid}" in refused.stderr,
                  f"simmac refuses {method} to another account", refused.stdout + refused.stderr)
        check(not os.path.exists(marker), "no script ran for the other account")
        served = privileged_call(as_run_user, run, "RunScript", script)
        check(served.returncode == 0 and "AccessDenied" not in served.stderr and eventually(
            lambda: os.path.exists(marker), 5), "the run's user has scripts run as root",
            served.stdout + served.stderr)
        served = privileged_call(as_run_user, run, "CreateAuthorization", "[]", "0")
        check(served.returncode == 0 and served.stdout.startswith("(0,"), "the run's user gets an authorization",
              served.stdout + served.stderr)

        # The display: the X cookie is the user's and root's.
        xauthority = run.xauthority
        display_env = {"PATH": os.environ["PATH"], "DISPLAY": run.display, "XAUTHORITY": xauthority}
        check(stranger.run("cat", xauthority).returncode != 0, "the other account cannot read the X cookie")
        denied = stranger.run("xprop", "-root", "_NET_SUPPORTED", env=display_env)
        check(denied.returncode != 0 and "unable to open display" in denied.stderr,
              "the other account cannot connect to the run's display", denied.stderr)
        allowed = as_run_user("xprop", "-root", "-display", run.display, "RESOURCE_MANAGER")
        check(allowed.returncode == 0, "the run's user connects to the display", allowed.stderr)
        mode = os.stat(xauthority).st_mode & 0o777
        check(os.stat(xauthority).st_uid == nobody and mode == 0o600, "the cookie is the run user's, mode 600",
              oct(mode))

        # The VNC server asks for the run's password.
        password = run.vnc_password
        check(stranger.run("cat", password).returncode != 0, "the other account cannot read the VNC password")
        host, port = run.vnc.rsplit(":", 1)
        target = f"{host}:{int(port) - 5900}"
        without = stranger.run("vncsnapshot", "-quiet", target, "/dev/null")
        check(without.returncode != 0 or "uthentication" in without.stderr,
              "the VNC server refuses the other account without the password", without.stdout + without.stderr)
        picture = os.path.join(run.folder, "home/runtime/screen.jpg")
        with_password = as_run_user("vncsnapshot", "-quiet", "-passwd", password, target, picture)
        check(with_password.returncode == 0 and os.path.getsize(picture) > 0,
              "the run's user sees the screen with the password file", with_password.stderr)
        check("VNC password:" in run.output(), "the run prints the VNC password")

        # The run's folders.
        for what in ("", "system-root", "home", "environment", "home/config"):
            path = os.path.join(run.folder, what)
            look = stranger.run("ls", path) if os.path.isdir(path) else stranger.run("cat", path)
            check(look.returncode != 0, f"the other account cannot read {what or 'the run folder'}", look.stdout)
        for what in ("system-root", "home/config", "environment"):
            path = os.path.join(run.folder, what)
            look = as_run_user("ls" if os.path.isdir(path) else "cat", path)
            check(look.returncode == 0, f"the run's user reads {what}", look.stderr)
    finally:
        if run:
            run.stop()
        stranger.remove()


def a_second_terminal():
    run = Run("second-terminal", KALVENTO_LIMITS="0.6 0.9", KALVENTO_KEEP_RUNNING="1")
    try:
        environment = os.path.join(run.folder, "environment")
        check(f". '{environment}'" in run.output(), "the run prints how to load its environment file")

        def terminal(command):
            """A fresh shell (not this test's environment) that loads the file, then runs `command`."""
            return subprocess.run(["bash", "--noprofile", "--norc", "-c", f". '{environment}' && {command}"],
                                  env={"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "TERM": "dumb"},
                                  capture_output=True, text=True, timeout=60)

        for who, prefix in (("root", ""), ("the run's user", "$KALVENTO_AS_USER ")):
            status = terminal(prefix + "kalventoctl status")
            said = status.stdout
            check(status.returncode == 0 and "helper:   0.5.1\n" in said
                  and "settings: charge control on, limits 60-90 %" in said and "LED:      " in said,
                  f"kalventoctl status as {who} reports the installed helper and the settings", said + status.stderr)
            check(status.stderr == "", f"kalventoctl status as {who} says nothing on stderr", status.stderr)
        whoami = terminal("$KALVENTO_AS_USER id -un")
        check(whoami.stdout.strip() == "nobody", "KALVENTO_AS_USER runs a command as the run's user", whoami.stdout)
        simmac = terminal("simmac level 41 && simmac status")
        check(simmac.returncode == 0 and "battery: 41.0 %" in simmac.stdout,
              "simmac drives the run's Mac from the second terminal", simmac.stdout + simmac.stderr)
        display = terminal("$KALVENTO_AS_USER xprop -root RESOURCE_MANAGER >/dev/null")
        check(display.returncode == 0, "the user's programs reach the display", display.stderr)
    finally:
        run.stop()


def framed(run, window):
    """Whether the window manager put a frame (a title bar) around the window."""
    extents = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env=run.display_env(),
                             capture_output=True, text=True).stdout
    numbers = [int(n) for n in extents.split("=")[-1].replace(",", " ").split()] if "=" in extents else []
    return len(numbers) == 4 and numbers[2] > 0


def the_desktop_with_a_window_manager():
    run = Run("desktop", KALVENTO_LIMITS="0.5 0.8", KALVENTO_KEEP_RUNNING="1", KALVENTO_WINDOW_MANAGER="openbox")
    try:
        manager = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=run.display_env(),
                                 capture_output=True, text=True).stdout
        check("window id" in manager, "the run starts a window manager", manager)
        check(open_preferences(run), "the preferences open")
        preferences = [w for w in run.windows() if framed(run, w)]
        check(len(preferences) == 1, "the preferences window has a frame with a title bar")
        question = "label: Remove Helper App?"
        check(run.press("Remove") and eventually(lambda: question in run.showing(), 10),
              "\"Remove\" asks whether to remove the helper")
        alert = [w for w in run.windows() if framed(run, w) and w not in preferences]
        check(len(alert) == 1, "the alert has a frame of its own, over the preferences")
        shot = run.screenshot("desktop")
        folder = os.environ.get("KALVENTO_SCREENSHOTS")
        if folder:
            subprocess.run(["convert", shot, os.path.join(folder, "run-desktop.png")], check=True)
        check(run.press("Cancel") and eventually(lambda: question not in run.showing(), 5), "Cancel closes the alert")
        check("helper:   0.5.1" in subprocess.run(
            ["bash", "-c", f". '{run.folder}/environment' && kalventoctl status"], capture_output=True,
            text=True).stdout, "the helper stays")
    finally:
        run.stop()


def main():
    scenarios = (another_account_is_kept_out, a_second_terminal, the_desktop_with_a_window_manager)
    if len(sys.argv) > 1 and sys.argv[1] == "--list":
        print("\n".join(s.__name__ for s in scenarios))
        return 0
    if not BUILD:
        print("usage: run_environment_test.py REPO BUILD [SCENARIO...]")
        return 2
    chosen = sys.argv[3:]  # names of scenarios to run alone (ctest runs each on its own)
    unknown = set(chosen) - {s.__name__ for s in scenarios}
    if unknown:
        print("no such scenario: " + ", ".join(sorted(unknown)))
        return 2
    for scenario in scenarios:
        if chosen and scenario.__name__ not in chosen:
            continue
        try:
            scenario()
        except Exception as error:  # a scenario that cannot run is a failure, the next still runs
            check(False, f"{scenario.__name__}: {error}")
    print(f"{len(failures)} failure(s); pictures in {WORK}")
    if not failures:
        shutil.rmtree(WORK, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
