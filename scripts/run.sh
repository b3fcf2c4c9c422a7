#!/usr/bin/env bash
# Builds pavise and runs the whole firewall on this machine: waldr judging every
# packet, and the desktop program pavise driving it for the desktop user — it
# loads the configured security level and answers the daemon's questions.
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY, as root through sudo from the
# desktop session) pavise appears in that desktop's tray. Without one (a server,
# a CI machine) it runs on a virtual X server with a tray host, the same one the
# GUI tests use, and this script says how to look at it. Ctrl-C stops pavise,
# then waldr, which removes its netfilter rules.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: run it as root (sudo ./scripts/run.sh, or ./scripts/run.sh in a root shell): waldr owns the netfilter queue" >&2
  exit 1
fi
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
program=$(realpath "$build/program")
device=${WALDR_DEVICE:-/run/waldr/WALDR}
group=waldr

waldr_pid=""
pavise_pid=""
stop() {
  trap - EXIT INT TERM
  # pavise first: it switches per-program control and the filter off as it goes.
  if [ -n "$pavise_pid" ] && kill -0 "$pavise_pid" 2>/dev/null; then
    kill -TERM "$pavise_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pavise_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pavise_pid" 2>/dev/null || true
  fi
  if [ -n "$waldr_pid" ]; then
    kill -TERM "$waldr_pid" 2>/dev/null
    wait "$waldr_pid" 2>/dev/null || true
  fi
  if iptables -S 2>/dev/null | grep -q WALDR || ip6tables -S 2>/dev/null | grep -q WALDR; then
    echo "run.sh: waldr left netfilter rules behind; see iptables -S / ip6tables -S" >&2
  else
    echo "pavise stopped; no netfilter rule of waldr is left."
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

# The desktop user is the one who ran sudo from a graphical session; without
# one, the program runs as root on a virtual screen.
user=root
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  user=$SUDO_USER
fi
getent group "$group" >/dev/null || groupadd --system "$group"

"$program/waldr" --foreground --device "$device" --group "$group" &
waldr_pid=$!
for _ in $(seq 50); do [ -S "$device" ] && break; sleep 0.1; done
[ -S "$device" ] || { echo "run.sh: waldr did not open $device" >&2; exit 1; }

if [ "$user" != root ]; then
  # The user's program writes its settings and rules into the program folder.
  chown -R "$user" "$program/config.ini" "$program/rules" "$program/Sound" 2>/dev/null || true
  uid=$(id -u "$user")
  # Access to the device for this run only: the group is added to the
  # program's process, not to the user's account.
  groups=$(id -G "$user" | tr ' ' ','),$(getent group "$group" | cut -d: -f3)
  setpriv --reuid="$uid" --regid="$(id -g "$user")" --groups="$groups" \
    env HOME="$(getent passwd "$user" | cut -d: -f6)" USER="$user" \
    XDG_RUNTIME_DIR="/run/user/$uid" WALDR_DEVICE="$device" \
    "$program/pavise" &
  pavise_pid=$!
  echo "pavise: waldr is running and pavise is in $user's tray. Ctrl-C stops both."
else
  shown=$(mktemp)
  WALDR_DEVICE="$device" scripts/gui-run -- bash -c 'echo "$DISPLAY" >"$1"; exec "$2"' _ "$shown" "$program/pavise" &
  pavise_pid=$!
  for _ in $(seq 100); do [ -s "$shown" ] && break; sleep 0.1; done
  display=$(cat "$shown"); rm -f "$shown"
  echo "pavise: waldr is running and pavise is in the tray of the virtual screen $display (no desktop here)."
  echo "  look at it:   import -display $display -window root screen.png   (imagemagick)"
  command -v x11vnc >/dev/null && echo "  or live:      x11vnc -display $display -localhost   (then a VNC viewer on localhost:5900)"
  echo "Ctrl-C stops pavise and waldr."
fi
wait "$pavise_pid" || true
