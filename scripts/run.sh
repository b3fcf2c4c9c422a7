#!/usr/bin/env bash
# Builds pavise and runs the whole firewall on this machine: waldr judging every
# packet, and the desktop program pavise driving it for the desktop user — it
# loads the configured security level and answers the daemon's questions.
#
# With a desktop (an X display that answers, as root through sudo from the
# desktop session or a root shell in it) pavise appears in that desktop's tray. Without one (a server,
# a CI machine) it runs on a virtual X server with a tray host, the same one the
# GUI tests use, and this script says how to look at it. Ctrl-C (or kill -INT,
# or kill -TERM) stops pavise, then waldr, and removes waldr's netfilter rules.
set -euo pipefail
# Started in the background by another script, this shell inherits SIGINT
# ignored and could not trap it: it runs again with SIGINT at its default, so
# that kill -INT stops the firewall as Ctrl-C does.
if [ -z "${PAVISE_RUN_SIGNALS_RESET:-}" ]; then
  PAVISE_RUN_SIGNALS_RESET=1 exec env --default-signal=INT bash "$0" "$@"
fi
unset PAVISE_RUN_SIGNALS_RESET
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: run it as root (sudo ./scripts/run.sh, or ./scripts/run.sh in a root shell): waldr owns the netfilter queue" >&2
  exit 1
fi
# Only what building and running need; scripts/test.sh installs the rest.
bash scripts/install-deps.sh run
build=${BUILD_DIR:-build}
# The tests and benchmarks are not needed to use it, nor their packages: a
# build folder made here leaves them out, one made by test.sh keeps them.
options=()
[ -f "$build/CMakeCache.txt" ] || options=(-DPAVISE_BUILD_TESTS=OFF -DPAVISE_BUILD_BENCH=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" --target waldr pavise pavisectl pavise_install_data
program=$(realpath "$build/program")
device=${WALDR_DEVICE:-/run/waldr/WALDR}
group=waldr

waldr_pid=""
pavise_pid=""
# Without a desktop: gui-run, the session leader of the X server, the tray
# host and pavise.
gui_pid=""

# Waits up to $2 tenths of a second for process $1 to end.
ended() {
  for _ in $(seq "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  ! kill -0 "$1" 2>/dev/null
}

stop() {
  trap - EXIT INT TERM
  local status=0
  # pavise first: it switches per-program control and the filter off as it goes.
  if [ -n "$pavise_pid" ] && kill -0 "$pavise_pid" 2>/dev/null; then
    kill -TERM "$pavise_pid" 2>/dev/null
    if ! ended "$pavise_pid" 100; then
      echo "run.sh: pavise did not end within 10 s of SIGTERM; killed" >&2
      kill -KILL "$pavise_pid" 2>/dev/null || true
      status=1
    fi
  fi
  # gui-run stops its X server and tray host once pavise has ended; whatever
  # of its session is still there after that goes with it.
  if [ -n "$gui_pid" ]; then
    ended "$gui_pid" 50 || kill -TERM "$gui_pid" 2>/dev/null
    ended "$gui_pid" 50 || kill -KILL -- "-$gui_pid" 2>/dev/null
    wait "$gui_pid" 2>/dev/null || true
    if pgrep -s "$gui_pid" >/dev/null 2>&1; then
      echo "run.sh: the virtual X server or its tray host did not end" >&2
      status=1
    fi
  fi
  if [ -n "$waldr_pid" ] && kill -0 "$waldr_pid" 2>/dev/null; then
    kill -TERM "$waldr_pid" 2>/dev/null
    wait "$waldr_pid" 2>/dev/null || true
    # Failing closed (an /etc/waldr.conf that says so) a stop leaves the chain
    # for a next start; the end of this run turns the firewall off for good.
    "$program/waldr" --remove-rules 2>/dev/null || true
  fi
  if iptables -S 2>/dev/null | grep -q WALDR || ip6tables -S 2>/dev/null | grep -q WALDR; then
    echo "run.sh: waldr left netfilter rules behind; see iptables -S / ip6tables -S" >&2
    status=1
  fi
  if [ -n "$pavise_pid" ] && kill -0 "$pavise_pid" 2>/dev/null; then
    echo "run.sh: pavise is still running (pid $pavise_pid)" >&2
    status=1
  elif ((status == 0)); then
    echo "pavise stopped; waldr stopped; no netfilter rule of waldr is left."
  fi
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Use the desktop this was started from when its X server answers; the
# program runs as the user who ran sudo there, else as root.
desktop=""
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then desktop=$DISPLAY; fi
user=root
if [ -n "$desktop" ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then user=$SUDO_USER; fi
getent group "$group" >/dev/null || groupadd --system "$group"

# waldr and pavise get sessions of their own, so that Ctrl-C reaches only this
# script, which stops them in order: pavise's shut-down still needs waldr.
if [ -S "$device" ]; then
  if WALDR_DEVICE="$device" "$program/pavisectl" device read-counters >/dev/null 2>&1; then
    echo "run.sh: a waldr already serves $device (systemctl stop waldr, or WALDR_DEVICE=another path)" >&2
    exit 1
  fi
  rm -f "$device"  # left by a daemon that did not end cleanly
fi
setsid "$program/waldr" --foreground --device "$device" --group "$group" &
waldr_pid=$!
for _ in $(seq 100); do
  [ -S "$device" ] && break
  kill -0 "$waldr_pid" 2>/dev/null || break
  sleep 0.1
done
[ -S "$device" ] || { echo "run.sh: waldr did not open $device" >&2; exit 1; }

if [ -n "$desktop" ] && [ "$user" != root ]; then
  # The user's program writes its settings and rules into the program folder.
  chown -R "$user" "$program/config.ini" "$program/rules" "$program/Sound" 2>/dev/null || true
  uid=$(id -u "$user")
  # Access to the device for this run only: the group is added to the
  # program's process, not to the user's account.
  groups=$(id -G "$user" | tr ' ' ','),$(getent group "$group" | cut -d: -f3)
  bus=()
  [ -S "/run/user/$uid/bus" ] && bus=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
  setsid setpriv --reuid="$uid" --regid="$(id -g "$user")" --groups="$groups" \
    env HOME="$(getent passwd "$user" | cut -d: -f6)" USER="$user" LOGNAME="$user" \
    XDG_RUNTIME_DIR="/run/user/$uid" "${bus[@]}" WALDR_DEVICE="$device" \
    "$program/pavise" &
  pavise_pid=$!
  echo "pavise: waldr is running and pavise is in $user's tray on $desktop. Ctrl-C stops both."
elif [ -n "$desktop" ]; then
  WALDR_DEVICE="$device" setsid "$program/pavise" &
  pavise_pid=$!
  echo "pavise: waldr is running and pavise is in the tray of $desktop. Ctrl-C stops both."
else
  shown=$(mktemp)
  # The command tells its own pid (pavise's, after exec) and the display.
  WALDR_DEVICE="$device" setsid scripts/gui-run -- bash -c 'echo "$$ $DISPLAY" >"$1"; exec "$2"' _ "$shown" "$program/pavise" &
  gui_pid=$!
  for _ in $(seq 100); do [ -s "$shown" ] && break; sleep 0.1; done
  read -r pavise_pid display <"$shown" || true
  rm -f "$shown"
  [ -n "${display:-}" ] || { echo "run.sh: the virtual X server did not start" >&2; exit 1; }
  echo "pavise: waldr is running and pavise is in the tray of the virtual screen $display (no desktop here)."
  echo "  look at it:   import -display $display -window root screen.png   (imagemagick)"
  if command -v x11vnc >/dev/null; then
    echo "  or live:      x11vnc -display $display -localhost   (then a VNC viewer on localhost:5900)"
  fi
  echo "Ctrl-C stops pavise and waldr."
fi
# Until Ctrl-C, or until pavise ends by itself (退出 in its tray menu).
if [ -n "$gui_pid" ]; then
  while kill -0 "$pavise_pid" 2>/dev/null; do sleep 0.5; done
else
  wait "$pavise_pid" || true
fi
