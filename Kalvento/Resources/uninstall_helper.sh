#!/bin/sh
# Removes the privileged helper: stops it, then deletes what installing it
# wrote under the system root ($KALVENTO_SYSTEM_ROOT, default /): the helper
# tool, its launchd job, the bus's activation file for its service and the
# bus policy for its name; then the bus reads its configuration again.
# Runs as root. Deletes only these files, by their full names.
set -eu

label="de.quorvantis.kalvento.helper"
service="de.quorvantis.kalvento.helper"

root="${KALVENTO_SYSTEM_ROOT:-/}"
if [ ! -d "$root" ]; then
	echo "uninstall_helper: the system root $root is not a folder" >&2
	exit 1
fi
# The form /proc/<pid>/exe shows; "/" becomes "", so paths never start "//".
root="$(cd "$root" && pwd -P)"
root="${root%/}"

helper="$root/Library/PrivilegedHelperTools/$label"
job="$root/Library/LaunchDaemons/$label.plist"
activation="$root/usr/share/dbus-1/system-services/$service.service"
policy="$root/etc/dbus-1/system.d/$label.conf"

# The processes running the installed helper, or a copy of it since replaced.
# One find reads every executable link (a readlink for each process would
# start hundreds of programs).
helper_processes() {
	find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%h %l\n' 2>/dev/null |
		while read -r dir target; do
			pid="${dir#/proc/}"
			case "$pid" in *[!0-9]*) continue ;; esac
			if [ "$target" = "$helper" ] || [ "$target" = "$helper (deleted)" ]; then
				echo "$pid"
			fi
		done
}

stop_helper() {
	pids="$(helper_processes)"
	[ -n "$pids" ] || return 0
	# It hands the Mac back before it ends: four steps of at most 3 s each.
	# shellcheck disable=SC2086 # one pid a word
	kill -TERM $pids 2>/dev/null || true
	tries=0
	while [ -n "$(helper_processes)" ] && [ "$tries" -lt 150 ]; do
		sleep 0.1
		tries=$((tries + 1))
	done
	pids="$(helper_processes)"
	if [ -n "$pids" ]; then
		# shellcheck disable=SC2086
		kill -KILL $pids 2>/dev/null || true
	fi
}

if [ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]; then
	bus="--bus=$DBUS_SYSTEM_BUS_ADDRESS"
else
	bus="--system"
fi
reload_bus() {
	dbus-send "$bus" --type=method_call --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
		org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1
}

# No new start while it is being stopped: the activation file goes first, and
# the bus forgets it before the helper is asked to end (it hands the Mac back
# as it ends, and a call meanwhile must not start another).
rm -f -- "$activation"
reload_bus || true
stop_helper
rm -f -- "$helper" "$job" "$policy"

if ! reload_bus; then
	echo "uninstall_helper: the bus did not reload its configuration; it will when it next reads its folders" >&2
fi
