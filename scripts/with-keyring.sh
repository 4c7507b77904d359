#!/usr/bin/env bash
# Runs a command under a private D-Bus session bus with a fresh, unlocked gnome-keyring Secret
# Service, so that tests never touch the user's own keyring.
#
# The private bus activates nothing: a call that came before our daemon owned the name would
# otherwise start a second daemon, which reads the half-written keyring, finds it locked and asks
# a prompter that cannot run. The command starts only once our one daemon owns
# org.freedesktop.secrets and its default collection is unlocked.
#
# With --without-default-collection first, the daemon starts as on a desktop without a login
# keyring (not unlocked at login): its Secret Service has no default collection, and no prompter
# can be shown to make one. The command starts once that is so.
#
# The command finds the daemon's pid in FERRO_KEYRING_PID, to make it answer late (SIGSTOP, then
# SIGCONT); a daemon left stopped is continued when the command ends.
#
# When the keyring cannot be made ready, the cause is printed; under CI=true that is a failure
# (exit 1), elsewhere a skip (exit 77, ctest's SKIP_RETURN_CODE).
set -u

without_default=false
if [ "${1:-}" = --without-default-collection ]; then
  without_default=true
  shift
fi

# Seconds the daemon may take to own its name and unlock the collection on a busy machine.
timeout_s=${FERRO_KEYRING_TIMEOUT:-60}
password=ferrolink-test

not_ready() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: keyring not ready under CI: $1" >&2
    exit 1
  fi
  echo "SKIP: keyring not ready: $1"
  exit 77
}

if [ "${1:-}" != --in-session ]; then
  for tool in dbus-run-session dbus-daemon gnome-keyring-daemon gdbus flock; do
    command -v "$tool" >/dev/null || not_ready "$tool is not installed"
  done
  tmp=${TMPDIR:-/tmp}
  # The folders of runs killed before they could remove theirs: nothing holds their lock any more.
  for old in "$tmp"/ferrolink-keyring.*; do
    [ -f "$old/lock" ] && flock -n "$old/lock" true 2>/dev/null && rm -rf "$old"
  done
  kr_home=$(mktemp -d "$tmp/ferrolink-keyring.XXXXXX") || not_ready "mktemp failed"
  trap 'rm -rf "$kr_home"' EXIT
  # Held by this run and everything it starts (the fd is inherited) until the last of them ends;
  # named "lock" only once held, so that no sweep takes the folder in between.
  exec 9>"$kr_home/lock.new" && flock 9 && mv "$kr_home/lock.new" "$kr_home/lock" \
    || not_ready "cannot lock $kr_home"
  # The session bus of dbus-run-session, without the service folders: nothing is activated.
  sed '/<standard_session_servicedirs/d;/<servicedir>/d' /usr/share/dbus-1/session.conf \
    >"$kr_home/bus.conf" || not_ready "cannot write a bus configuration"
  # A fresh home each run: a keyring left from an earlier run has another password and stays locked.
  HOME=$kr_home XDG_DATA_HOME=$kr_home/share XDG_CONFIG_HOME=$kr_home/config \
    XDG_RUNTIME_DIR=$kr_home/run FERRO_KEYRING_HOME=$kr_home \
    FERRO_KEYRING_WITHOUT_DEFAULT=$without_default \
    dbus-run-session --config-file="$kr_home/bus.conf" -- bash "$(realpath "$0")" --in-session "$@"
  exit $?
fi
shift
without_default=${FERRO_KEYRING_WITHOUT_DEFAULT:-false}
unset FERRO_KEYRING_WITHOUT_DEFAULT

mkdir -p -m 700 "$XDG_RUNTIME_DIR"
log=$FERRO_KEYRING_HOME/gnome-keyring.log
if $without_default; then
  gnome-keyring-daemon --foreground --components=secrets </dev/null >"$log" 2>&1 &
else
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$log" 2>&1 &
fi
kr_pid=$!
stop_daemon() {
  kill "$kr_pid" 2>/dev/null
  # A test that held the daemon (SIGSTOP, a keyring that answers late) and ended before letting
  # it go: stopped, it would never take the TERM, and the wait would never end.
  kill -CONT "$kr_pid" 2>/dev/null
  wait "$kr_pid" 2>/dev/null
}
trap stop_daemon EXIT

deadline=$((SECONDS + timeout_s))
bus_call() { # dest path method args...
  local dest=$1 path=$2 method=$3
  shift 3
  gdbus call --session --timeout 5 --dest "$dest" --object-path "$path" --method "$method" "$@" 2>&1
}
daemon_gone() {
  kill -0 "$kr_pid" 2>/dev/null && return 1
  wait "$kr_pid"
  not_ready "gnome-keyring-daemon exited (status $?): $(tail -n 5 "$log")"
}

# 1. Our daemon owns org.freedesktop.secrets (gdbus wait returns as soon as the name appears).
until gdbus wait --session --timeout 1 org.freedesktop.secrets 2>/dev/null; do
  daemon_gone
  [ $SECONDS -lt $deadline ] \
    || not_ready "org.freedesktop.secrets has no owner after ${timeout_s}s: $(tail -n 5 "$log")"
done
owner=$(bus_call org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets)
[ "$owner" = "(uint32 $kr_pid,)" ] \
  || not_ready "org.freedesktop.secrets is owned by another process ($owner), not daemon $kr_pid"

# 2. Its default collection exists and is unlocked; or, when asked for, there is none.
if $without_default; then
  alias=$(bus_call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias default)
  [ "$alias" = "(objectpath '/',)" ] || not_ready "the keyring has a default collection ($alias)"
fi
state=
while ! $without_default; do
  daemon_gone
  alias=$(bus_call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias default)
  if [[ "$alias" =~ ^\(objectpath\ \'(/org/freedesktop/secrets/collection/[^\']+)\',\)$ ]]; then
    state=$(bus_call org.freedesktop.secrets "${BASH_REMATCH[1]}" \
      org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)
    [ "$state" = "(<false>,)" ] && break
    state="collection ${BASH_REMATCH[1]} Locked = $state"
  else
    state="default alias: $alias"
  fi
  [ $SECONDS -lt $deadline ] \
    || not_ready "the default collection is not unlocked after ${timeout_s}s ($state): $(tail -n 5 "$log")"
  sleep 0.1
done

# Tests that make the keyring answer late stop and continue this daemon.
FERRO_KEYRING_PID=$kr_pid "$@"
rc=$?
trap - EXIT
stop_daemon
exit $rc
