#!/usr/bin/env bash
# Network figures of this machine across a veth pair between two namespaces made here:
# TCP bulk throughput both ways (iperf3) and connect() rate and latency both ways
# (connect_bench). The first round runs without the firewall (the baseline); each
# --with "<command>" (the option may be repeated) is started inside the workstation
# namespace for a round of its own (exec'd by sh, so a simple command) and
# stopped with SIGTERM after it, and every
# figure is printed with its ratio to the baseline.
#
#   bench/net_bench.sh [--with "<command>"]... [--settle SECONDS] [--build DIR]
#                      [--count N] [--seconds T] [--iperf-seconds T] [--flood]
#
# With --flood every round is measured while the peer floods the workstation with
# UDP to port 9999 (hping3 --flood, stopped after the round): what a flood costs
# the legitimate transfers and connects.
#
# The command sees PVT_WS_NS, PVT_PEER_NS, PVT_WS_ADDR and PVT_PEER_ADDR in its
# environment, and PVT_CPU_PID_FILE: when it writes a pid there, that process's CPU
# time per GB of bulk transfer is measured too (cpu_*_ms_per_gb). Needs root. Nothing
# leaves the two namespaces; both are removed on exit.
set -euo pipefail

with_cmds=()
settle=2
build="$(cd "$(dirname "$0")/.." && pwd)/build"
count=20000
seconds=5
iperf_time=3
flood=0
while (($#)); do
  case "$1" in
    --with) with_cmds+=("$2"); shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --iperf-seconds) iperf_time="$2"; shift 2 ;;
    --flood) flood=1; shift ;;
    *) echo "usage: $0 [--with \"<command>\"]... [--settle S] [--build DIR] [--count N] [--seconds T] [--iperf-seconds T] [--flood]" >&2; exit 64 ;;
  esac
done
[[ "$settle" =~ ^[0-9]+$ && "$count" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ && "$iperf_time" =~ ^[0-9]+$ ]] || { echo "numbers expected" >&2; exit 64; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
bench="$build/bench/connect_bench"
[ -x "$bench" ] || { echo "build connect_bench first: cmake --build $build --target connect_bench" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is missing" >&2; exit 1; }

# The harness's sweeper recognises "pvt-<pid>-..." names and removes them once this
# script's pid is gone, should the trap never run.
ws="pvt-$$-bench-ws"
peer="pvt-$$-bench-peer"
ws_addr=192.168.51.1
peer_addr=192.168.51.2
bg_pids=()
cpu_pid_file="$(mktemp /tmp/pavise-netbench-cpu-XXXXXX)"

cleanup() {
  set +e
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for ns in "$ws" "$peer"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  wait 2>/dev/null
  ip netns del "$ws" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -f "$cpu_pid_file"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ws"
ip netns add "$peer"
ip -n "$ws" link add eth0 type veth peer name eth0 netns "$peer"
ip -n "$ws" addr add "$ws_addr/24" dev eth0
ip -n "$peer" addr add "$peer_addr/24" dev eth0
for ns in "$ws" "$peer"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up
done

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

wait_listen() {  # namespace port
  for _ in $(seq 100); do
    in_ns "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on port $2 in $1" >&2
  return 1
}

# Nanoseconds of CPU (user and system, all threads) the process in $cpu_pid_file has
# used, to the clock tick; empty without one.
cpu_ns() {
  local pid
  pid="$(cat "$cpu_pid_file" 2>/dev/null)" || return 0
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 0
  # The fields after the command name, which may hold blanks: utime and stime are 12 and 13.
  sed 's/^.*) //' "/proc/$pid/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f\n", ($12 + $13) * 1e9 / hz }'
}

# Prints the receiver's Mbit/s of one iperf3 run and the watched process's CPU
# milliseconds per GB moved ("-" without one).
iperf_mbits() {
  local before after
  before="$(cpu_ns)"
  in_ns "$ws" iperf3 -c "$peer_addr" -p 5201 -t "$iperf_time" -f m "$@" >"$cpu_pid_file.iperf"
  after="$(cpu_ns)"
  awk -v a="$before" -v b="$after" '/receiver/ {
         for (i = 1; i <= NF; i++) {
           if ($i == "Mbits/sec") v = $(i - 1)
           if ($i == "KBytes") g = $(i - 1) / 1e6; if ($i == "MBytes") g = $(i - 1) / 1e3; if ($i == "GBytes") g = $(i - 1)
         } }
       END { if (a != "" && b != "" && g > 0) c = sprintf("%.1f", (b - a) / 1e6 / g); else c = "-"
             print v, c }' "$cpu_pid_file.iperf"
  rm -f "$cpu_pid_file.iperf"
}

# connect_bench from $1 to $2:$3; prints "rate median p99".
connects() {
  in_ns "$1" "$bench" "$2" "$3" --count "$count" --seconds "$seconds" |
    awk '$1 == "connections_per_s" { r = $2 } $1 == "median_us" { m = $2 } $1 == "p99_us" { p = $2 }
         END { print r, m, p }'
}

declare -A fig
# One round of every figure, stored as fig[<round>,<name>]. The round's servers are
# started afresh, so a firewall started in between sees them come up.
measure() {
  local round="$1" servers=() pid
  # Started without a function in between, so that $! is the server itself.
  ip netns exec "$peer" iperf3 -s -p 5201 >/dev/null 2>&1 & servers+=($!)
  ip netns exec "$peer" "$bench" --serve 7000 --seconds 600 >/dev/null & servers+=($!)
  ip netns exec "$ws" "$bench" --serve 7001 --seconds 600 >/dev/null & servers+=($!)
  bg_pids+=("${servers[@]}")
  wait_listen "$peer" 5201; wait_listen "$peer" 7000; wait_listen "$ws" 7001
  if ((flood)); then
    ip netns exec "$peer" timeout 300 hping3 --flood --udp -q -p 9999 "$ws_addr" >/dev/null 2>&1 & servers+=($!)
    bg_pids+=($!)
    sleep 1
  fi
  read -r fig[$round,tcp_out_mbits] fig[$round,cpu_out_ms_per_gb] < <(iperf_mbits)
  read -r fig[$round,tcp_in_mbits] fig[$round,cpu_in_ms_per_gb] < <(iperf_mbits -R)
  read -r fig[$round,conn_out_per_s] fig[$round,conn_out_median_us] fig[$round,conn_out_p99_us] \
    < <(connects "$ws" "$peer_addr" 7000)
  read -r fig[$round,conn_in_per_s] fig[$round,conn_in_median_us] fig[$round,conn_in_p99_us] \
    < <(connects "$peer" "$ws_addr" 7001)
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
}

names=(tcp_out_mbits tcp_in_mbits cpu_out_ms_per_gb cpu_in_ms_per_gb conn_out_per_s conn_in_per_s
       conn_out_median_us conn_out_p99_us conn_in_median_us conn_in_p99_us)

echo "kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); iperf3 -t $iperf_time; connect loop: $count connections or ${seconds}s$( ((flood)) && echo "; under a UDP flood from the peer")"
measure base

rounds=(base)
for k in "${!with_cmds[@]}"; do
  : >"$cpu_pid_file"
  ip netns exec "$ws" env PVT_WS_NS="$ws" PVT_PEER_NS="$peer" PVT_WS_ADDR="$ws_addr" \
    PVT_PEER_ADDR="$peer_addr" PVT_CPU_PID_FILE="$cpu_pid_file" sh -c "exec ${with_cmds[k]}" & cmd_pid=$!
  bg_pids+=("$cmd_pid")
  sleep "$settle"
  measure "with$k"
  rounds+=("with$k")
  kill "$cmd_pid" 2>/dev/null; wait "$cmd_pid" 2>/dev/null || true
  : >"$cpu_pid_file"
done

header=(figure baseline)
for k in "${!with_cmds[@]}"; do header+=("with#$((k + 1))" ratio); done
printf '%-20s %12s' "${header[0]}" "${header[1]}"; printf ' %12s %6s' "${header[@]:2}"; echo
for n in "${names[@]}"; do
  printf '%-20s %12s' "$n" "${fig[base,$n]}"
  for r in "${rounds[@]:1}"; do
    printf ' %12s %6s' "${fig[$r,$n]}" \
      "$(awk -v a="${fig[base,$n]}" -v b="${fig[$r,$n]}" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')"
  done
  echo
done
for k in "${!with_cmds[@]}"; do
  for d in out in; do
    awk -v k="$((k + 1))" -v d="$d" -v a="${fig[base,conn_${d}_median_us]}" -v b="${fig[with$k,conn_${d}_median_us]}" \
        -v c="${fig[base,conn_${d}_p99_us]}" -v e="${fig[with$k,conn_${d}_p99_us]}" \
        'BEGIN { printf "with#%s added connect latency (%s): median %.1f us, p99 %.1f us\n", k, d, b - a, e - c }'
  done
done
