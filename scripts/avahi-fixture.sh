#!/usr/bin/env bash
# Test hosts with their own avahi daemons, joined by a bridge, all in network namespaces of
# their own: nothing is sent on the machine's real interfaces.
#
#   avahi-fixture.sh start <dir>            make the hosts, publish the test services
#   avahi-fixture.sh stop <dir>             end every recorded process, delete the namespaces
#   avahi-fixture.sh restart-avahi <dir> N  stop host N's daemon and start it again
#
# Host 1 publishes; hosts 2 to 4 are where test programs run (ip netns exec with
# DBUS_SYSTEM_BUS_ADDRESS set to that host's private system bus). Host 4 belongs to the one
# test that stops and starts its daemon, so that no other test loses its daemon meanwhile. <dir>/env tells the tests
# the names, buses, addresses and services; UNAVAILABLE=<reason> when the hosts could not be
# made (a skip, or under CI=true a failure).
set -u

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|restart-avahi <dir> [host]" >&2; exit 2; }

HOSTS=4
PORT_OPEN=40022   # a test starts a TCP listener here on host 1
PORT_CLOSED=40023 # nothing listens here

log() { echo "avahi-fixture: $*"; }

unavailable() {
    mkdir -p "$dir"
    log "cannot start: $1"
    # Keep the hosts' logs for a look afterwards; the hosts themselves go.
    rm -rf "$dir/failed-logs"
    mkdir -p "$dir/failed-logs"
    for f in "$dir"/h[0-9]*/*.log; do
        [ -e "$f" ] && cp "$f" "$dir/failed-logs/$(basename "$(dirname "$f")")-$(basename "$f")"
    done
    stop_all
    printf 'UNAVAILABLE=%s\n' "$1" >"$dir/env"
    [ "${CI:-}" = true ] && exit 1
    exit 0
}

alive() { # pid: running and not a zombie waiting to be reaped
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

kill_pids() { # pid files: TERM to all, then KILL to whatever is left after 2.5 s
    local f pid pids=()
    for f in "$@"; do
        [ -f "$f" ] || continue
        pid=$(cat "$f")
        rm -f "$f"
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
    done
    for _ in $(seq 50); do
        local left=()
        for pid in "${pids[@]}"; do alive "$pid" && left+=("$pid"); done
        [ ${#left[@]} -eq 0 ] && return 0
        sleep 0.05
    done
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    return 0
}

stop_all() {
    [ -d "$dir" ] || return 0
    local f ns
    kill_pids "$dir"/pids/*.pid
    if [ -f "$dir/namespaces" ]; then
        while read -r ns; do
            [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
        done <"$dir/namespaces"
        rm -f "$dir/namespaces"
    fi
    rm -rf "$dir/pids" "$dir"/h[0-9]* "$dir/env"
}

wait_for_line() { # file text seconds
    local i
    for i in $(seq $(($3 * 20))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

prefix_of() { sed -n 's/^PREFIX=//p' "$dir/state" 2>/dev/null; }

start_bus() { # host
    local h=$1 hd=$dir/h$1 ns
    ns="$(prefix_of)-h$h"
    cat >"$hd/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$hd/bus</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
    ip netns exec "$ns" dbus-daemon --nofork --nopidfile --config-file="$hd/bus.conf" >"$hd/bus.log" 2>&1 &
    echo $! >"$dir/pids/bus-h$h.pid"
    local end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
        [ -S "$hd/bus" ] && return 0
        sleep 0.05
    done
    return 1
}

start_avahi() { # host
    local h=$1 hd=$dir/h$1 prefix ns
    prefix=$(prefix_of)
    ns="$prefix-h$h"
    cat >"$hd/avahi.conf" <<CONF
[server]
host-name=$prefix-$h
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no

[reflector]
enable-reflector=no
CONF
    : >"$hd/avahi.log"
    # ip netns exec gives the command a mount namespace of its own: the tmpfs on /run (for
    # avahi's fixed pid-file folder) stays inside it.
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$hd/bus" ip netns exec "$ns" sh -c '
        mount -t tmpfs -o mode=0755 ferro-avahi /run && mkdir -p /run/avahi-daemon &&
        exec avahi-daemon -f "$1" --no-chroot --no-drop-root --no-rlimits' sh "$hd/avahi.conf" \
        >>"$hd/avahi.log" 2>&1 &
    echo $! >"$dir/pids/avahi-h$h.pid"
}

avahi_ready() { wait_for_line "$dir/h$1/avahi.log" "Server startup complete" 60; }

publish() { # pidname name type port [txt...]
    local id=$1 hd=$dir/h1 ns
    shift
    ns="$(prefix_of)-h1"
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$hd/bus" ip netns exec "$ns" avahi-publish -s "$@" \
        >"$hd/publish-$id.log" 2>&1 &
    echo $! >"$dir/pids/publish-$id.pid"
}

published() { wait_for_line "$dir/h1/publish-$1.log" "Established under name" 60; }

case "$cmd" in
start)
    stop_all
    mkdir -p "$dir/pids"
    [ "$(id -u)" = 0 ] || unavailable "needs root (network namespaces)"
    for tool in ip dbus-daemon avahi-daemon avahi-publish mount; do
        command -v "$tool" >/dev/null || unavailable "$tool is not installed"
    done
    # Unique names: a leftover of a crashed run cannot get in the way.
    prefix="fav$(printf '%05d%04x' $$ $((RANDOM)))"
    echo "PREFIX=$prefix" >"$dir/state"
    : >"$dir/namespaces"
    br="$prefix-br"
    ip netns add "$br" || unavailable "ip netns add failed"
    echo "$br" >>"$dir/namespaces"
    ip -n "$br" link set lo up
    ip -n "$br" link add br0 type bridge || unavailable "cannot make a bridge"
    ip -n "$br" link set br0 up
    for h in $(seq $HOSTS); do
        ns="$prefix-h$h"
        ip netns add "$ns" || unavailable "ip netns add failed"
        echo "$ns" >>"$dir/namespaces"
        ip -n "$ns" link add eth0 type veth peer name "v$h" netns "$br" || unavailable "cannot make a veth pair"
        ip -n "$br" link set "v$h" master br0
        ip -n "$br" link set "v$h" up
        ip -n "$ns" link set lo up
        ip -n "$ns" addr add "10.213.0.$h/24" dev eth0
        ip -n "$ns" link set eth0 multicast on
        ip -n "$ns" link set eth0 up
        mkdir -p "$dir/h$h"
        start_bus "$h" || unavailable "dbus-daemon of host $h did not start: $(cat "$dir/h$h/bus.log")"
    done
    for h in $(seq $HOSTS); do start_avahi "$h"; done
    for h in $(seq $HOSTS); do
        avahi_ready "$h" || unavailable "avahi-daemon of host $h did not start: $(tail -5 "$dir/h$h/avahi.log")"
    done
    publish both-sftp "Ferrolink Test Both" _sftp-ssh._tcp "$PORT_OPEN"
    publish both-ssh "Ferrolink Test Both" _ssh._tcp "$PORT_OPEN"
    publish plain "Ferrolink Test Plain" _ssh._tcp "$PORT_CLOSED"
    publish txt "Ferrolink TXT" _ferrotest._tcp 4321 "alpha=1" "beta=two words" "flag"
    for id in both-sftp both-ssh plain txt; do
        published "$id" || unavailable "avahi-publish $id failed: $(cat "$dir/h1/publish-$id.log")"
    done
    {
        echo "PREFIX=$prefix"
        echo "SCRIPT=$(readlink -f "$0")"
        for h in $(seq $HOSTS); do
            echo "NS_H$h=$prefix-h$h"
            echo "BUS_H$h=unix:path=$dir/h$h/bus"
            echo "ADDR_H$h=10.213.0.$h"
            echo "HOSTNAME_H$h=$prefix-$h.local"
        done
        echo "PORT_OPEN=$PORT_OPEN"
        echo "PORT_CLOSED=$PORT_CLOSED"
        echo "SERVICE_BOTH=Ferrolink Test Both"
        echo "SERVICE_PLAIN=Ferrolink Test Plain"
        echo "SERVICE_TXT=Ferrolink TXT"
        echo "TYPE_TXT=_ferrotest._tcp"
    } >"$dir/env.tmp"
    mv "$dir/env.tmp" "$dir/env"
    log "hosts up under $prefix"
    ;;
stop)
    stop_all
    rm -f "$dir/state"
    ;;
restart-avahi)
    h=${3:?host number}
    kill_pids "$dir/pids/avahi-h$h.pid"
    if [ "${4:-}" != "--down" ]; then
        start_avahi "$h"
        avahi_ready "$h" || { log "avahi-daemon of host $h did not start again"; exit 1; }
    fi
    ;;
*)
    echo "usage: $0 start|stop|restart-avahi <dir> [host]" >&2
    exit 2
    ;;
esac
exit 0
