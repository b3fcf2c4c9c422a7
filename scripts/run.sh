#!/usr/bin/env bash
# Builds pavise and runs the firewall on this machine: starts waldr, compiles the
# configured security level (middle unless config.ini says otherwise) for the
# local network and loads it. Ctrl-C stops waldr, which removes its rules.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "run.sh: run as root (sudo ./scripts/run.sh): waldr owns the netfilter queue" >&2; exit 1; }
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
program="$build/program"
device=${WALDR_DEVICE:-/run/waldr/WALDR}

level=middle
if [ -f "$program/config.ini" ]; then
  configured=$("$program/pavisectl" config show "$program/config.ini" | sed -n 's/^Safty_Level=//p')
  case "$configured" in 0) level=low ;; 1) level=middle ;; 2) level=high ;; 3) level=custom ;; esac
fi
lan=()
while read -r addr; do lan+=(--lan "${addr%/*}"); done < <(ip -4 -o addr show scope global | awk '{print $4}')

"$program/waldr" --foreground --device "$device" &
waldr=$!
trap 'kill -TERM $waldr 2>/dev/null; wait $waldr' EXIT INT TERM
for _ in $(seq 50); do [ -S "$device" ] && break; sleep 0.1; done

table=$(mktemp)
"$program/pavisectl" compile --level "$level" "${lan[@]}" --out "$table"
"$program/pavisectl" device --device "$device" filter off >/dev/null
"$program/pavisectl" device --device "$device" load-filters "$table"
"$program/pavisectl" device --device "$device" filter on >/dev/null
rm -f "$table"
echo "pavise: waldr is judging every IPv4 packet at the $level level. Ctrl-C stops it."
wait $waldr
