#!/usr/bin/env bash
# The network figures of net_bench.sh in seven rounds: without any firewall
# (the baseline), with connection tracking alone (one conntrack rule and its
# byte counts, no queue: the floor of any firewall that keeps per-connection
# state in the kernel, the fast path's marks among them), through a bare queue
# consumer that accepts every packet at once (queue_reference, what any queue
# path costs here), through the same consumer shown only new outgoing
# connections (conntrack's state NEW: a firewall that asks per program and
# judges nothing else), and three times through
# waldr in the workstation namespace, with its fast path on, on with its
# socket hooks off (the /proc walk finds owners), and off: the
# middle level loaded, the filter on, per-program control on and `pavisectl
# answer` deciding by an application rule that lets connect_bench and iperf3
# connect and listen; and once more with that rule loaded as the daemon's
# application table and no program answering. The CPU per GB of bulk transfer is that of the queue
# consumer, or of waldr.
#
#   bench/firewall_bench.sh [--build DIR] [net_bench.sh options...]
#
# Every round runs three times, interleaved, and the figures are medians
# (net_bench.sh's --repeat; another --repeat given here wins).
#
# Needs root; everything runs in the two namespaces net_bench.sh makes. With
# --conntrack, --inside or --reference [new|two] (used by net_bench.sh's --with) it is
# the side of the conntrack round, of waldr or of the reference consumer itself;
# `two` is that consumer reading two queues, a thread each, the packets spread
# over them by the processor that queued them (--queue-balance 0:1
# --queue-cpu-fanout): what a reader per queue could gain here. It is no round
# of its own; run it through net_bench.sh --with.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
if [ "${1:-}" = "--conntrack" ]; then
  # The same hooks and accounting as waldr's chain, with nothing to judge.
  iptables -w -I INPUT 1 -m conntrack --ctstate INVALID -j DROP
  sysctl -qw net.netfilter.nf_conntrack_acct=1
  echo "conntrack ready" >&2
  # Waits without waking: a round's own helpers must not cost its figures.
  sleep infinity & idle=$!
  trap 'kill "$idle"; iptables -w -D INPUT -m conntrack --ctstate INVALID -j DROP 2>/dev/null; exit 0' TERM INT
  wait "$idle"
fi
if [ "${1:-}" = "--reference" ]; then
  chain=PVREF
  unhook() {
    iptables -w -D INPUT -j "$chain" 2>/dev/null || true
    iptables -w -D OUTPUT -j "$chain" 2>/dev/null || true
    iptables -w -F "$chain" 2>/dev/null || true
    iptables -w -X "$chain" 2>/dev/null || true
  }
  trap 'unhook; kill "$consumer" 2>/dev/null; wait "$consumer" 2>/dev/null; exit 0' TERM INT
  trap unhook EXIT
  queues=0
  [ "${3:-}" = two ] && queues="0 1"
  # shellcheck disable=SC2086
  "$2/bench/queue_reference" $queues & consumer=$!
  echo "$consumer" >"$PVT_CPU_PID_FILE"
  iptables -w -N "$chain"
  iptables -w -A "$chain" -i lo -j RETURN
  iptables -w -A "$chain" -o lo -j RETURN
  if [ "${3:-}" = new ]; then
    # Only the first packet of each outgoing connection.
    iptables -w -A "$chain" -m conntrack --ctstate NEW -j NFQUEUE --queue-num 0 --queue-bypass
  else
    # The same traffic as waldr's chain queues: everything but loopback.
    target="--queue-num 0"
    [ "${3:-}" = two ] && target="--queue-balance 0:1 --queue-cpu-fanout"
    # shellcheck disable=SC2086
    iptables -w -A "$chain" -j NFQUEUE $target --queue-bypass
    iptables -w -I INPUT 1 -j "$chain"
  fi
  iptables -w -I OUTPUT 1 -j "$chain"
  echo "reference consumer ready" >&2
  wait "$consumer"
  exit 0
fi
if [ "${1:-}" = "--inside" ]; then
  build="$2"
  tmp="$3"
  fast_path="$4"
  hooks="$5"
  # answer: pavisectl answer loads the rules and answers; table: the rules
  # are loaded into the daemon and no program answers.
  answering="${6:-answer}"
  program="$build/program"
  socket="$tmp/WALDR"
  pids=()
  finish() {
    set +e
    # The answering side first, so it turns control off while waldr still runs.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  }
  trap finish EXIT
  trap 'exit 0' TERM INT

  # PAVISE_BENCH_WALDR_ARGS: further options for waldr (--busy-poll 0, say).
  # shellcheck disable=SC2086
  "$program/waldr" --foreground --device "$socket" --group root --fast-path "$fast_path" \
    --identity-hooks "$hooks" --identity-cgroup "$PVT_BENCH_CGROUP" ${PAVISE_BENCH_WALDR_ARGS:-} >"$tmp/waldr.log" 2>&1 &
  pids+=($!)
  echo "$!" >"$PVT_CPU_PID_FILE"
  for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done
  [ -S "$socket" ] || { echo "waldr did not start" >&2; cat "$tmp/waldr.log" >&2; exit 1; }

  # The rule's programs by the paths the kernel reports for them.
  rules="$tmp/AppRule.tsv"
  head -n 1 "$here/../resources/AppRule.tsv" >"$rules"
  for exe in "$build/bench/connect_bench" "$(command -v iperf3)"; do
    path="$(readlink -f "$exe")"
    # name module desc ver length md5 connect listen udp-send udp-receive
    # port-type start end list desc not-match access
    printf '%s\t%s\t%s\t1.0\t0\t\t1\t1\t1\t1\t0\t0\t0\t\tbenchmark\t1\t0\n' \
      "$(basename "$path")" "$path" "$(basename "$path")" >>"$rules"
  done
  mkdir -p "$tmp/rules"
  "$program/pavisectl" rules load "$rules" "$tmp/rules/AppRule.dat"

  ctl() { "$program/pavisectl" device --device "$socket" "$@" >/dev/null; }
  if [ "$answering" = table ]; then
    ctl load-app-table "$tmp"
  else
    # Control on turns the packet filter off, so the level is loaded after it.
    "$program/pavisectl" answer --dir "$tmp" --device "$socket" >"$tmp/answer.log" 2>&1 & pids+=($!)
    for _ in $(seq 200); do grep -q answering "$tmp/answer.log" && break; sleep 0.05; done
    grep -q answering "$tmp/answer.log" || { echo "pavisectl answer did not start" >&2; cat "$tmp/answer.log" >&2; exit 1; }
  fi

  "$program/pavisectl" compile --level middle --lan "$PVT_WS_ADDR" --out "$tmp/middle.filters" 2>/dev/null
  ctl filter off
  ctl load-filters "$tmp/middle.filters"
  ctl filter on
  echo "waldr ready: middle level, filter on, per-program control on ($answering), fast path $fast_path, socket hooks $hooks" >&2
  sleep infinity & pids+=($!)
  wait "${pids[-1]}"
fi

args=()
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="$(cd "$build" && pwd)"
for f in program/waldr program/pavisectl program/rules/DftIPRule.dat bench/connect_bench bench/queue_reference; do
  [ -e "$build/$f" ] || { echo "build $f first (cmake --build $build --target waldr pavisectl pavise_install_data connect_bench queue_reference)" >&2; exit 1; }
done
# The folder outlives the firewall's side, which net_bench.sh may end with SIGKILL.
tmp="$(mktemp -d /tmp/pavise-fwbench-XXXXXX)"
# Every round's programs run in a cgroup of the bench's own, the one waldr's
# socket hooks watch (never the machine's root); waldr reaches it through
# this script's root, as `ip netns exec` mounts a /sys of its own.
cgroot="$(findmnt -n -t cgroup2 -o TARGET | head -n 1)"
[ -n "$cgroot" ] || { echo "no cgroup2 mount" >&2; exit 1; }
cgroup="$cgroot/pavise-bench-$$"
mkdir "$cgroup"
echo $$ >"$cgroup/cgroup.procs"
export PVT_BENCH_CGROUP="/proc/$$/root$cgroup"
trap 'echo $$ >"$cgroot/cgroup.procs"; rmdir "$cgroup"; rm -rf "$tmp"' EXIT
echo "with#1: connection tracking alone; with#2: the bare queue consumer; with#3: the consumer, new outgoing connections only; with#4: waldr, fast path on; with#5: waldr, fast path on, socket hooks off; with#6: waldr, fast path off; with#7: waldr, fast path on, the application table only (no program answering)"
"$here/net_bench.sh" --build "$build" --settle 3 --repeat 3 "${args[@]}" \
  --with "'$here/firewall_bench.sh' --conntrack" \
  --with "'$here/firewall_bench.sh' --reference '$build'" \
  --with "'$here/firewall_bench.sh' --reference '$build' new" \
  --with "'$here/firewall_bench.sh' --inside '$build' '$tmp' on on" \
  --with "'$here/firewall_bench.sh' --inside '$build' '$tmp' on off" \
  --with "'$here/firewall_bench.sh' --inside '$build' '$tmp' off on" \
  --with "'$here/firewall_bench.sh' --inside '$build' '$tmp' on on table"
