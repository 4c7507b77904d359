#!/usr/bin/env bash
# scripts/with-keyring.sh keeps the keyring of each run in a folder of its own below $TMPDIR, gone
# when the run ends. A run killed before it could remove its folder leaves it; the next run
# removes it once nothing of the killed run is left, and never the folder of a run still going.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
for tool in dbus-run-session gnome-keyring-daemon gdbus flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done

work=$(mktemp -d)
holders=()
# The command of the killed run, told apart from that of any other run of this test on the machine.
pause="611.$$"
trap 'for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done; pkill -f "^sleep $pause$" 2>/dev/null; rm -rf "$work"' EXIT
export TMPDIR=$work

# A run that ends by itself: its folder is there while it runs and gone after.
seen=$("$here/with-keyring.sh" sh -c 'echo "$FERRO_KEYRING_HOME"') || fail "a keyring run failed: $seen"
seen=$(echo "$seen" | tail -n 1)
case $seen in "$work"/ferrolink-keyring.*) ;; *) fail "the run's folder is $seen, not below \$TMPDIR" ;; esac
[ ! -e "$seen" ] || fail "the run left $seen"

# A run killed with -9 while its command still runs: the command goes on in its session, and the
# folder with it, until the command ends.
"$here/with-keyring.sh" sleep "$pause" >/dev/null 2>&1 &
outer=$!
killed=
for _ in $(seq 600); do
  # The command itself runs, not only the script whose command line names it.
  for d in "$work"/ferrolink-keyring.*; do [ -f "$d/lock" ] && pgrep -f "^sleep $pause$" >/dev/null && killed=$d; done
  [ -n "$killed" ] && break
  sleep 0.05
done
[ -n "$killed" ] || fail "the killed run's keyring did not come up"
kill -9 "$outer"
wait "$outer" 2>/dev/null
# Folders of others: one whose run is gone, one held by a run that goes on, one not ours at all.
mkdir -p "$work/ferrolink-keyring.gone" "$work/ferrolink-keyring.going" "$work/tmp.other"
touch "$work/ferrolink-keyring.gone/lock" "$work/ferrolink-keyring.going/lock"
# Held by a process of its own, which holds no output of this test (ctest waits for those).
(exec 8>"$work/ferrolink-keyring.going/lock" && flock 8 && exec sleep 600) </dev/null >/dev/null 2>&1 &
holders+=($!)
for _ in $(seq 100); do ! flock -n "$work/ferrolink-keyring.going/lock" true && break; sleep 0.05; done

"$here/with-keyring.sh" true >/dev/null 2>&1 || fail "a keyring run next to the killed one failed"
[ -d "$killed" ] || fail "the folder of a killed run whose command still runs was removed"
[ ! -e "$work/ferrolink-keyring.gone" ] || fail "the folder of a run that is gone was kept"
[ -d "$work/ferrolink-keyring.going" ] || fail "the folder of a run that goes on was removed"
[ -d "$work/tmp.other" ] || fail "a folder that is not the keyring's was removed"

# The killed run's command ends: the next run removes what it left.
pkill -f "^sleep $pause$"
for _ in $(seq 200); do flock -n "$killed/lock" true 2>/dev/null && break; sleep 0.05; done
"$here/with-keyring.sh" true >/dev/null 2>&1 || fail "a keyring run after the killed one failed"
[ ! -e "$killed" ] || fail "the killed run's folder outlives it: $(ls "$killed")"

echo "PASS: keyring folders end with their run, or with the next one after a kill"
