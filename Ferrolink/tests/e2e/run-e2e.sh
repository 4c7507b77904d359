#!/usr/bin/env bash
# The desktop the end-to-end walk runs on: a private X server, a window manager and the
# accessibility bus, on a private D-Bus session with an unlocked keyring (scripts/with-keyring.sh),
# all inside a test host of the avahi fixture, so that the program's Nearcast receivers advertise
# and find each other without touching the real network. Every service is waited for on a
# condition with a time limit, never on a sleep. The walk script starts the application itself.
#   run-e2e.sh <ferrolink executable> <output folder> --avahi-env <file> [walk arguments...]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
# The test host of the avahi fixture the desktop runs in.
host=2

unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: end-to-end walk cannot run under CI: $1"
    exit 1
  fi
  echo "SKIP: end-to-end walk cannot run: $1"
  exit 77
}

[ $# -ge 2 ] || { echo "usage: $0 <ferrolink> <output folder> --avahi-env <file> [walk arguments...]" >&2; exit 2; }

if [ "${FERRO_E2E_STAGE:-}" = "" ]; then
  app=$(realpath "$1"); out=$(realpath -m "$2"); shift 2
  [ "${1:-}" = --avahi-env ] || { echo "usage: $0 <ferrolink> <output folder> --avahi-env <file> ..." >&2; exit 2; }
  avahi_env=$2; shift 2
  [ -f "$avahi_env" ] || unavailable "the avahi fixture did not run ($avahi_env is missing)"
  reason=$(sed -n 's/^UNAVAILABLE=//p' "$avahi_env")
  [ -z "$reason" ] || unavailable "avahi test hosts unavailable: $reason"
  ns=$(sed -n "s/^NS_H$host=//p" "$avahi_env")
  bus=$(sed -n "s/^BUS_H$host=//p" "$avahi_env")
  [ -n "$ns" ] && [ -n "$bus" ] || unavailable "no test host $host in $avahi_env"
  exec ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$bus" FERRO_E2E_STAGE=keyring \
    "$source_dir/scripts/with-keyring.sh" "$here/run-e2e.sh" "$app" "$out" "$@"
fi
app=$1; out=$2; shift 2

for tool in Xvfb openbox xprop xdotool gdbus /usr/libexec/at-spi-bus-launcher /usr/bin/import; do
  command -v "$tool" >/dev/null || unavailable "$tool is not installed"
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || unavailable "python3-pyatspi is not installed"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || unavailable "no private D-Bus session (run under with-keyring.sh)"

mkdir -p "$out"
work=$(mktemp -d /tmp/ferro-e2e.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the command succeeds, at most <seconds>.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}

# Xvfb writes its display number to the descriptor once it accepts clients.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 "${FERRO_E2E_SCREEN:-1280x800x24}" -nolisten tcp -noreset 3>"$work/displayfd" \
  >"$out/xvfb.log" 2>&1 &
pids+=($!)
display=""
read -r -t 30 display <"$work/displayfd" || true
[ -n "$display" ] || { cat "$out/xvfb.log"; echo "FAIL: Xvfb did not start within 30 s"; exit 1; }
export DISPLAY=":$display"

openbox --sm-disable >"$out/openbox.log" 2>&1 &
pids+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_for 30 wm_ready || { cat "$out/openbox.log"; echo "FAIL: openbox did not manage the screen within 30 s"; exit 1; }

# The accessibility bus. The private session bus activates nothing, so its launcher is ours and
# lives exactly as long as this desktop.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$out/at-spi.log" 2>&1 &
pids+=($!)
a11y_ready() {
  gdbus call --session --timeout 5 --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress | grep -q unix
}
wait_for 30 a11y_ready || { cat "$out/at-spi.log"; echo "FAIL: the accessibility bus did not start within 30 s"; exit 1; }

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
# FERRO_E2E_SCRIPT picks another script of this folder (the scenarios).
/usr/bin/python3 "$here/${FERRO_E2E_SCRIPT:-walk.py}" --app "$app" --out "$out" "$@"
