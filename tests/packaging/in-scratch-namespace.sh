#!/bin/sh
# Runs a command (a maintainer script of the package, or dpkg installing it
# into a scratch root) inside a private mount and network namespace: /run is an empty tmpfs (so systemd is
# absent unless asked for and no real daemon's pid file is seen), the
# netfilter tables are the namespace's own, and the commands that would change
# the machine (addgroup, systemctl, deb-systemd-*) are stand-ins that log
# their calls to $LOG.
#
# usage: in-scratch-namespace.sh LOG systemd|nosystemd COMMAND ARGS...
# Environment: GROUP_EXISTS=1 (waldr already exists), LEFTOVER_RULES=1 (the
# daemon $WALDR, its pavisectl beside it in ../bin, writes its IPv4 and IPv6
# chains, filtering and failing closed, and is killed before it can remove them), DIRECT_DAEMON=1 (a process named waldr runs with
# the pid file the desktop program writes).
set -e

if [ -z "${PAVISE_IN_SCRATCH_NS:-}" ]; then
    PAVISE_IN_SCRATCH_NS=1 exec unshare --mount --net --fork "$0" "$@"
fi

log=$1 systemd=$2
shift 2

mount -t tmpfs tmpfs /run
[ "$systemd" = systemd ] && mkdir -p /run/systemd/system
stubs=/run/stubs
mkdir -p "$stubs"
for command in addgroup systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\nexit 0\n' "$command" "$log" > "$stubs/$command"
done
cat > "$stubs/getent" <<STUB
#!/bin/sh
case "\$1 \$2" in
"group waldr") [ "${GROUP_EXISTS:-0}" = 1 ] && echo "waldr:x:990:" ;;
"passwd 1000") echo "bob:x:1000:1000::/home/bob:/bin/sh" ;;
*) exit 2 ;;
esac
STUB
printf '#!/bin/sh\necho users\n' > "$stubs/id"
chmod 755 "$stubs"/*
export PATH="$stubs:$PATH"

# Rules of the namespace's own tables that belong to waldr, per family.
count_rules() {
    echo "waldr-rules=$(iptables -w -S | grep -c WALDR || true)"
    echo "waldr6-rules=$(ip6tables -w -S | grep -c WALDR || true)"
}

if [ "${LEFTOVER_RULES:-0}" = 1 ]; then
    mkdir -p /run/crashed
    "$WALDR" --foreground --config /dev/null --device /run/crashed/WALDR --group root --fail closed \
        --identity-hooks off >/run/crashed/log 2>&1 &
    crashed=$!
    # Filtering, the chains send every packet to the queue.
    tries=0
    until [ "$(ip6tables -w -S WALDR 2>/dev/null | grep -c NFQUEUE)" -gt 0 ] &&
        [ "$(iptables -w -S WALDR 2>/dev/null | grep -c NFQUEUE)" -gt 0 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 $crashed 2>/dev/null; then
            cat /run/crashed/log
            break
        fi
        [ -S /run/crashed/WALDR ] &&
            "$(dirname "$WALDR")/../bin/pavisectl" device --device /run/crashed/WALDR filter on >/dev/null 2>&1
        sleep 0.1
    done
    kill -KILL $crashed 2>/dev/null || true
    wait $crashed 2>/dev/null || true
    echo "left-behind:"
    count_rules
    echo "left-behind-queue6=$(ip6tables -w -S WALDR 2>/dev/null | grep -c NFQUEUE || true)"
fi
if [ "${DIRECT_DAEMON:-0}" = 1 ]; then
    # Detached, as the desktop program starts it: not this shell's child.
    cp "$(command -v sleep)" "$stubs/waldr"
    mkdir -p /run/waldr
    sh -c '"$1" 30 >/dev/null 2>&1 & echo $! > /run/waldr/waldr.pid' sh "$stubs/waldr"
    daemon=$(cat /run/waldr/waldr.pid)
fi

status=0
"$@" || status=$?
echo "status=$status"
echo "after:"
count_rules
if [ "${DIRECT_DAEMON:-0}" = 1 ]; then
    state=$(sed 's/.*) //' /proc/"$daemon"/stat 2>/dev/null | cut -c1)
    if [ -n "$state" ] && [ "$state" != Z ]; then
        echo "direct-daemon=running"
        kill "$daemon"
    else
        echo "direct-daemon=stopped"
    fi
fi
