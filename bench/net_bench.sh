#!/usr/bin/env bash
# Network figures of this machine across a veth pair between two namespaces made here:
# TCP bulk throughput both ways (iperf3) and connect() rate and latency both ways
# (connect_bench). The first round runs without the firewall (the baseline); each
# --with "<command>" (the option may be repeated) is started inside the workstation
# namespace for a round of its own (exec'd by sh, so a simple command) and
# stopped with SIGTERM after it, and every
# figure is printed with its ratio to the baseline.
#
# With --repeat N the baseline and every round run N times, interleaved (baseline,
# round 1, round 2, ..., baseline, round 2, round 3, ..., round 1, ...), and each figure is the median of
# its N runs: a single bulk run on a shared virtual machine is off by ±10 %, and a
# drift of the machine's speed then touches every round alike.
#
#   bench/net_bench.sh [--with "<command>"]... [--settle SECONDS] [--build DIR]
#                      [--count N] [--seconds T] [--iperf-seconds T] [--repeat N] [--flood]
#
# With --flood every round is measured while the peer floods the workstation with
# UDP to port 9999 (hping3 --flood, stopped after the round): what a flood costs
# the legitimate transfers and connects.
#
# The command sees PVT_WS_NS, PVT_PEER_NS, PVT_WS_ADDR and PVT_PEER_ADDR in its
# environment, and PVT_CPU_PID_FILE: when it writes a pid there, that process's CPU
# time per GB of bulk transfer (cpu_*_ms_per_gb) and per 1000 connections
# (cpu_ms_per_1000_*) is measured too, to the nanosecond from the scheduler's
# figures of its threads. Needs root. Nothing
# leaves the two namespaces; both are removed on exit.
set -euo pipefail

with_cmds=()
settle=2
build="$(cd "$(dirname "$0")/.." && pwd)/build"
count=20000
seconds=5
iperf_time=3
repeat=1
flood=0
while (($#)); do
  case "$1" in
    --with) with_cmds+=("$2"); shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --iperf-seconds) iperf_time="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --flood) flood=1; shift ;;
    *) echo "usage: $0 [--with \"<command>\"]... [--settle S] [--build DIR] [--count N] [--seconds T] [--iperf-seconds T] [--repeat N] [--flood]" >&2; exit 64 ;;
  esac
done
[[ "$settle" =~ ^[0-9]+$ && "$count" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ && "$iperf_time" =~ ^[0-9]+$ &&
   "$repeat" =~ ^[1-9][0-9]*$ ]] || { echo "numbers expected" >&2; exit 64; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
bench="$build/bench/connect_bench"
[ -x "$bench" ] || { echo "build connect_bench first: cmake --build $build --target connect_bench" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is missing" >&2; exit 1; }
command -v nft >/dev/null || { echo "nft is missing (Debian's nftables)" >&2; exit 1; }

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

# CPU the process in $cpu_pid_file has used, as "<ns to the clock tick>
# <thread>:<ns it ran>,..."; empty without one. The run times are exact but
# leave out a thread that ended; the tick count (user and system of the whole
# process) keeps it.
cpu_sample() {
  local pid t run _ threads=""
  pid="$(cat "$cpu_pid_file" 2>/dev/null)" || return 0
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 0
  for t in /proc/"$pid"/task/*; do
    read -r run _ <"$t/schedstat" 2>/dev/null || continue
    threads+="${t##*/}:$run,"
  done
  # The fields after the command name, which may hold blanks: utime and stime are 12 and 13.
  sed 's/^.*) //' "/proc/$pid/stat" |
    awk -v hz="$(getconf CLK_TCK)" -v threads="$threads" '{ printf "%.0f %s\n", ($12 + $13) * 1e9 / hz, threads }'
}

# Nanoseconds of CPU the watched process spent between two samples: exact
# while no thread ended (one that started counts whole), else from the ticks;
# empty without a watched process.
cpu_spent() {
  awk -v a="$1" -v b="$2" '
    function runs(sample, into,   f, n, i, kv, p) {
      split(sample, f, " "); n = split(f[2], kv, ",")
      for (i = 1; i <= n; i++) if (split(kv[i], p, ":") == 2) into[p[1]] = p[2]
      return f[1] }
    BEGIN { if (a == "" || b == "") exit
            ta = runs(a, x); tb = runs(b, y); exact = 1; spent = 0
            for (t in x) if (!(t in y)) exact = 0
            for (t in y) spent += y[t] - (t in x ? x[t] : 0)
            printf "%.0f\n", exact ? spent : tb - ta }'
}

# Prints the receiver's Mbit/s of one iperf3 run and the watched process's CPU
# milliseconds per GB moved ("-" without one).
iperf_mbits() {
  local before after spent
  before="$(cpu_sample)"
  in_ns "$ws" iperf3 -c "$peer_addr" -p 5201 -t "$iperf_time" -f m "$@" >"$cpu_pid_file.iperf"
  after="$(cpu_sample)"
  spent="$(cpu_spent "$before" "$after")"
  # The caller reads one line and goes on: the file goes before that line is
  # printed, or the next run's file could be removed under it.
  local figures
  figures="$(awk -v spent="$spent" '
       /receiver/ {
         for (i = 1; i <= NF; i++) {
           if ($i == "Mbits/sec") v = $(i - 1)
           if ($i == "KBytes") g = $(i - 1) / 1e6; if ($i == "MBytes") g = $(i - 1) / 1e3; if ($i == "GBytes") g = $(i - 1)
         } }
       END { if (spent != "" && g > 0) c = sprintf("%.2f", spent / 1e6 / g); else c = "-"
             print v, c }' "$cpu_pid_file.iperf")"
  rm -f "$cpu_pid_file.iperf"
  echo "$figures"
}

# connect_bench from $1 to $2:$3; prints "rate median p99 cpu", cpu the watched
# process's milliseconds per 1000 connections ("-" without one), counted until
# a second after the loop: work a connection leaves for later (closing its
# records) is its own.
connects() {
  local before after out
  before="$(cpu_sample)"
  out="$(in_ns "$1" "$bench" "$2" "$3" --count "$count" --seconds "$seconds")"
  sleep 1
  after="$(cpu_sample)"
  awk -v spent="$(cpu_spent "$before" "$after")" '
    $1 == "connections" { n = $2 } $1 == "connections_per_s" { r = $2 } $1 == "median_us" { m = $2 } $1 == "p99_us" { p = $2 }
    END { c = (spent != "" && n > 0) ? sprintf("%.1f", spent / 1e6 / n * 1000) : "-"; print r, m, p, c }' <<<"$out"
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
    fig[$round,cpu_ms_per_1000_out] < <(connects "$ws" "$peer_addr" 7000)
  read -r fig[$round,conn_in_per_s] fig[$round,conn_in_median_us] fig[$round,conn_in_p99_us] \
    fig[$round,cpu_ms_per_1000_in] < <(connects "$peer" "$ws_addr" 7001)
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
}

names=(tcp_out_mbits tcp_in_mbits cpu_out_ms_per_gb cpu_in_ms_per_gb conn_out_per_s conn_in_per_s
       conn_out_median_us conn_out_p99_us conn_in_median_us conn_in_p99_us cpu_ms_per_1000_out cpu_ms_per_1000_in)

echo "kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); iperf3 -t $iperf_time; connect loop: $count connections or ${seconds}s$( ((flood)) && echo "; under a UDP flood from the peer")"
# One run of the baseline and of every --with round; $1 tells the runs apart.
# Each run starts its rounds one further along (run 2: round 2, 3, ..., 1), so
# that no round always comes first after the baseline or last.
run_rounds() {
  local rep="$1" i k cmd_pid n=${#with_cmds[@]}
  measure "base#$rep"
  for ((i = 0; i < n; i++)); do
    k=$(((i + rep - 1) % n))
    : >"$cpu_pid_file"
    ip netns exec "$ws" env PVT_WS_NS="$ws" PVT_PEER_NS="$peer" PVT_WS_ADDR="$ws_addr" \
      PVT_PEER_ADDR="$peer_addr" PVT_CPU_PID_FILE="$cpu_pid_file" sh -c "exec ${with_cmds[k]}" & cmd_pid=$!
    bg_pids+=("$cmd_pid")
    sleep "$settle"
    measure "with$k#$rep"
    kill "$cmd_pid" 2>/dev/null; wait "$cmd_pid" 2>/dev/null || true
    # A round's tables outlive its rules (their hooks would slow the next
    # baseline) and so does connection tracking's state.
    in_ns "$ws" nft flush ruleset
    : >"$cpu_pid_file"
  done
}

# The median of the figures given ("-" when there are none).
median() {
  printf '%s\n' "$@" | awk '$1 != "" && $1 != "-"' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

rounds=(base)
for k in "${!with_cmds[@]}"; do rounds+=("with$k"); done
for rep in $(seq "$repeat"); do run_rounds "$rep"; done
for r in "${rounds[@]}"; do
  for n in "${names[@]}"; do
    values=()
    for rep in $(seq "$repeat"); do values+=("${fig[$r#$rep,$n]}"); done
    fig[$r,$n]="$(median "${values[@]}")"
  done
done

if ((repeat > 1)); then
  echo "each run's bulk figures (Mbit/s out, in; ratio to that run's baseline):"
  for rep in $(seq "$repeat"); do
    line="run $rep: baseline ${fig[base#$rep,tcp_out_mbits]}, ${fig[base#$rep,tcp_in_mbits]}"
    for k in "${!with_cmds[@]}"; do
      line+="$(awk -v k="$((k + 1))" -v ao="${fig[base#$rep,tcp_out_mbits]}" -v ai="${fig[base#$rep,tcp_in_mbits]}" \
        -v bo="${fig[with$k#$rep,tcp_out_mbits]}" -v bi="${fig[with$k#$rep,tcp_in_mbits]}" \
        'BEGIN { if (ao > 0 && ai > 0) printf "; with#%s %.2f, %.2f", k, bo / ao, bi / ai; else printf "; with#%s -", k }')"
    done
    echo "$line"
  done
  echo "medians of $repeat runs:"
fi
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
