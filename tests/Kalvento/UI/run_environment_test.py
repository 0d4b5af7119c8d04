#!/usr/bin/python3
# scripts/run as a person uses it beside other local accounts: what another
# account can reach of a run (not the privileged services or what they
# decide, the names on its buses, the display, the VNC server, the run's
# folders and logs) and what the run's user can; a second terminal that
# loads the run's environment file; a run started from a terminal that
# loaded an earlier run's file; the desktop with a window manager, whose
# frames the preferences and an alert get; the administrator's dialog; the
# notification bubbles.
#
#   run_environment_test.py REPO BUILD [SCENARIO...]   (no names: every scenario, one after the other)
#   run_environment_test.py --list                      the scenarios' names
# With KALVENTO_SCREENSHOTS=<folder>, the pictures of the README are kept
# there (run-desktop.png, run-administrator.png, run-notification.png).
import os
import pwd
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_xvfb_test import BUILD, REPO, RUN_USER, WORK, Run, open_preferences  # noqa: E402
from xvfb_support import check, eventually, failures, xdotool  # noqa: E402

PRIVILEGED = ["--dest=de.quorvantis.simmac", "--object-path=/de/quorvantis/simmac"]
DRIVER = ["--dest=org.freedesktop.DBus", "--object-path=/org/freedesktop/DBus"]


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


def privileged_call(runner, run, method, *args, interface="Privileged"):
    """A call of simmac's privileged services as `runner` (a function that runs a command as someone)."""
    return runner("gdbus", "call", f"--address={run.system_bus}", *PRIVILEGED,
                  f"--method=de.quorvantis.simmac.{interface}.{method}", *args)


def request_name(runner, address, name):
    """The bus's answer when `runner` asks to own `name`, queueing if it is taken (flags 0)."""
    return runner("gdbus", "call", f"--address={address}", *DRIVER, "--method=org.freedesktop.DBus.RequestName",
                  name, "0")


def another_account_is_kept_out():
    # Never as nobody: the helper's signature checker runs as that account, and one process of an account may stop
    # another; nor as root.
    for user in ("nobody", "root"):
        refused = subprocess.run([os.path.join(REPO, "scripts/run")], capture_output=True, text=True, timeout=60,
                                 env={**os.environ, "KALVENTO_USER": user, "KALVENTO_SKIP_BUILD": "1",
                                      "KALVENTO_BUILD_DIR": BUILD})
        check(refused.returncode == 1 and f"Kalvento does not run as {user}" in refused.stderr,
              f"scripts/run refuses to run Kalvento as {user}", refused.stdout + refused.stderr)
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
        user = pwd.getpwnam(RUN_USER).pw_uid

        def as_run_user(*command):
            argv, env = run.user_command(*command)
            return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

        # Kalvento runs as the run's own account, never as nobody (the helper's signature checker).
        kalvento = run.app_pid()
        check(kalvento and os.stat(f"/proc/{kalvento}").st_uid == user, "Kalvento runs as " + RUN_USER)

        # The privileged services and what they decide: refused to the stranger, served to the run's user.
        for interface, method, args in (("Privileged", "RunScript", [script]),
                                        ("Privileged", "CreateAuthorization", ["[]", "0"]),
                                        ("Privileged", "JobBless", ["0", "de.quorvantis.kalvento.helper", "1"]),
                                        ("Privileged", "RegisterAuthenticationAgent", ["/a"]),
                                        ("Control", "SetAuthorizationAllowed", ["false"]),
                                        ("Control", "SetAuthorizationAnswer", ["ask"])):
            refused = privileged_call(stranger.run, run, method, *args, interface=interface)
            check(refused.returncode != 0 and "AccessDenied" in refused.stderr
                  and f"serve only root and uid {user}, not uid {stranger.uid}" in refused.stderr,
                  f"simmac refuses {method} to another account", refused.stdout + refused.stderr)
        check(not os.path.exists(marker), "no script ran for the other account")
        status = run.simmac("status")
        check("authorization: allow\nagent: none\n" in status, "the administrator's answer stays", status)

        # Names on the run's buses: on the system bus only simmac's own (and the installed helper's) are owned, by
        # root; the session bus is the run's user's alone.
        for name in ("de.quorvantis.simmac", "org.freedesktop.Notifications", "de.quorvantis.kalvento",
                     "de.quorvantis.kalvento.helper"):
            taken = request_name(stranger.run, run.system_bus, name)
            check(taken.returncode != 0 and "AccessDenied" in taken.stderr,
                  f"another account may not own or queue for {name} on the system bus", taken.stdout + taken.stderr)
        reached = stranger.run("gdbus", "call", f"--address={run.session_bus}", *DRIVER,
                               "--method=org.freedesktop.DBus.ListNames")
        check(reached.returncode != 0, "another account cannot reach the run's session bus", reached.stdout)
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
        check(os.stat(xauthority).st_uid == user and mode == 0o600, "the cookie is the run user's, mode 600",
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

        # The run's folders, logs and bus configuration.
        for what in ("", "system-root", "home", "environment", "home/config", "bus.conf", "xvfb.log", "x11vnc.log",
                     "system-root/var/log/de.quorvantis.kalvento.helper.log"):
            path = os.path.join(run.folder, what)
            look = stranger.run("ls", path) if os.path.isdir(path) else stranger.run("cat", path)
            check(look.returncode != 0, f"the other account cannot read {what or 'the run folder'}", look.stdout)
        for what in ("system-root", "home/config", "environment", "x11vnc.log"):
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
        check(whoami.stdout.strip() == RUN_USER, "KALVENTO_AS_USER runs a command as the run's user", whoami.stdout)
        simmac = terminal("simmac level 41 && simmac status")
        check(simmac.returncode == 0 and "battery: 41.0 %" in simmac.stdout,
              "simmac drives the run's Mac from the second terminal", simmac.stdout + simmac.stderr)
        runtime = terminal("echo ${XDG_RUNTIME_DIR-none}; $KALVENTO_AS_USER sh -c 'echo $XDG_RUNTIME_DIR'")
        check(runtime.stdout.split() == ["none", os.path.join(run.folder, "home/runtime")],
              "the runtime folder is the run's user's alone (Qt refuses one another account owns)", runtime.stdout)
        display = terminal("$KALVENTO_AS_USER xprop -root RESOURCE_MANAGER >/dev/null")
        check(display.returncode == 0, "the user's programs reach the display", display.stderr)
    finally:
        run.stop()


def processes_naming(folder):
    """The processes whose command line or environment names `folder`: {pid: environment}."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read()
        except OSError:
            continue
        if folder.encode() in command or folder.encode() in environment:
            found[int(pid)] = environment.decode(errors="replace").split("\0")
    return found


def a_terminal_that_loaded_an_earlier_run():
    earlier = Run("earlier", KALVENTO_KEEP_RUNNING="1")
    try:
        old_folder = earlier.folder
        # The shell of a terminal that loaded the file, as the README suggests.
        loaded = subprocess.run(["bash", "--noprofile", "--norc", "-c", f". '{old_folder}/environment' && env -0"],
                                env={"PATH": os.environ["PATH"], "HOME": "/root"}, capture_output=True,
                                check=True).stdout.decode()
    finally:
        earlier.stop()
    left_over = dict(line.split("=", 1) for line in loaded.split("\0") if "=" in line)
    left_over = {k: v for k, v in left_over.items() if k not in ("HOME", "PWD", "SHLVL", "_", "OLDPWD")}
    check({"DBUS_SYSTEM_BUS_ADDRESS", "KALVENTO_SYSTEM_ROOT", "XDG_CONFIG_HOME", "DISPLAY", "XAUTHORITY",
           "KALVENTO_AS_USER"} <= set(left_over), "the earlier run's variables are left over", " ".join(left_over))
    run = Run("later", KALVENTO_KEEP_RUNNING="1", **left_over)
    try:
        check(run.folder != old_folder and "screen:" in run.output(),
              "the later run has folders and a display of its own", run.output())
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 30),
              "the helper is reached: charging stops at the limit", run.simmac("status") + run.output())
        status = subprocess.run(["bash", "-c", f". '{run.folder}/environment' && kalventoctl status"],
                                capture_output=True, text=True).stdout
        check("helper:   0.5.1\n" in status and "charging: stopped" in status,
              "kalventoctl status reports what the helper says", status)
        check("Unable to connect to Helper" not in run.output(), "Kalvento reaches its helper", run.output())
        for pid, environment in processes_naming(run.folder).items():
            stale = [v for v in environment if old_folder in v]
            check(not stale, f"process {pid} of the later run holds nothing of the earlier one", " ".join(stale))
    finally:
        run.stop()


def the_administrators_dialog():
    # A new user: no helper yet, the popover open.
    run = Run("administrator", KALVENTO_KEEP_RUNNING="1", KALVENTO_AUTH_AGENT="dialog", KALVENTO_FRESH="1",
              KALVENTO_WINDOW_MANAGER="openbox")
    user = pwd.getpwnam(RUN_USER).pw_uid
    status = run.simmac("status")
    check("authorization: ask\nagent: pid " in status and f", uid {user}\n" in status,
          "the run's user's dialog serves simmac's questions", status)

    def dialog():
        found = xdotool("search", "--onlyvisible", "--name", "^Authentication Required$", env=run.display_env()).split()
        return found[0] if found else None

    def keys(*names):
        xdotool("windowactivate", "--sync", dialog(), env=run.display_env())
        xdotool("key", "--delay", "100", *names, env=run.display_env())

    try:
        # Only simmac may ask: anyone else's question (root's here) is refused and shows nothing.
        agent = re.search(r"authentication agent: pid \d+, uid \d+ \((\S+) (\S+)\)", run.output())
        forged = subprocess.run(["gdbus", "call", f"--address={run.system_bus}", f"--dest={agent.group(1)}",
                                 f"--object-path={agent.group(2)}",
                                 "--method=de.quorvantis.simmac.AuthenticationAgent.BeginAuthentication", "7",
                                 "/usr/bin/true", "1", "0", "['com.apple.ServiceManagement.blesshelper']", "''"],
                                capture_output=True, text=True, timeout=30) if agent else None
        check(forged and forged.returncode != 0 and "only simmac asks" in forged.stderr and dialog() is None,
              "the dialog answers no one but simmac", forged and forged.stdout + forged.stderr)

        # kalventoctl asks; Escape refuses.
        command, env = run.user_command(os.path.join(BUILD, "kalventoctl"), "install")
        refused = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        asks = "label: \u201ckalventoctl\u201d wants to install a helper tool."
        check(eventually(lambda: asks in run.showing(), 20), "asking for rights shows the dialog", run.output())
        shown = run.showing()
        for line in ("push button: Allow", "push button: Deny", "label: Program:"):
            check(line in shown, f"the dialog shows \"{line}\"", "\n".join(shown))
        keys("Escape")
        said = refused.communicate(timeout=30)[0]
        check(refused.returncode != 0 and dialog() is None, "Escape denies: the installation fails", said)

        # Kalvento's own switch asks; Allow, from the keyboard, installs the helper.
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 10), "the popover is open")
        check(run.press("Charge Control") and eventually(lambda: "label: Install Helper App?" in run.showing(), 10)
              and run.press("Install"), "the charge-control switch offers to install the helper")
        check(eventually(lambda: dialog() is not None, 20), "Kalvento's request shows the dialog")
        shot = run.screenshot("administrator")
        folder = os.environ.get("KALVENTO_SCREENSHOTS")
        if folder:
            subprocess.run(["convert", shot, "-crop", "540x320+370+190", "+repage",
                            os.path.join(folder, "run-administrator.png")], check=True)
        keys("Tab", "space")  # from Deny, which has the first focus, to Allow
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 30),
              "Allow from the keyboard: the helper is installed and holds the charge", run.output())
    finally:
        run.stop()


def notifications_on_the_display():
    run = Run("bubbles", KALVENTO_KEEP_RUNNING="1", KALVENTO_NOTIFICATIONS="dunst", KALVENTO_LIMITS="0.5 0.8",
              KALVENTO_UPDATE_INTERVAL="2")

    def dunstctl(*args):
        return run.as_user("dunstctl", *args, timeout=30).stdout

    try:
        check("notifications: bubbles on the display" in run.output(), "the run says where notifications go")
        run.simmac("level", "42")
        check(eventually(lambda: dunstctl("count", "displayed").strip() not in ("", "0"), 30),
              "a notification of Kalvento's is shown", run.output())
        bubble = xdotool("search", "--onlyvisible", "--class", "Dunst", env=run.display_env()).split()
        check(len(bubble) >= 1, "the bubble is a window on the run's display")
        shot = run.screenshot("bubbles")
        folder = os.environ.get("KALVENTO_SCREENSHOTS")
        if folder:
            subprocess.run(["convert", shot, "-crop", "560x260+720+0", "+repage",
                            os.path.join(folder, "run-notification.png")], check=True)
        check("notification: " not in run.output(), "nothing is printed instead")
        history = lambda: dunstctl("history")
        check(eventually(lambda: "Low Charging Level" in history() or "Charging to 80%" in history(), 30),
              "the bubble said what Kalvento told, and went after a while", history())
        run.simmac("level", "90")
        check(eventually(lambda: "SMC: CH0C=01" in run.simmac("status"), 30), "above the limit charging stops")
        run.simmac("level", "42")
        check(eventually(lambda: dunstctl("count", "displayed").strip() not in ("", "0"), 30),
              "the next notification is shown")
        bubble = xdotool("search", "--onlyvisible", "--class", "Dunst", env=run.display_env()).split()
        place = xdotool("getwindowgeometry", "--shell", bubble[0], env=run.display_env()) if bubble else ""
        at = dict(line.split("=", 1) for line in place.split() if "=" in line)
        if at:
            xdotool("mousemove", str(int(at["X"]) + 40), str(int(at["Y"]) + 15), "click", "1",
                    env=run.display_env())
        check(eventually(lambda: "check box: Charge Control" in run.showing(), 10),
              "a click on the bubble opens Kalvento's popover", place)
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
    scenarios = (another_account_is_kept_out, a_second_terminal, the_desktop_with_a_window_manager,
                 a_terminal_that_loaded_an_earlier_run, the_administrators_dialog, notifications_on_the_display)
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
