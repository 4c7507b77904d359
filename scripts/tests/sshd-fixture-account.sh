#!/usr/bin/env bash
# The sshd fixture's test account lives only as long as its run: a start makes it with a random
# password that only the root-only env file holds; a stop and a failed start remove it, and the
# next start removes what a killed run left (its account, its servers, its folder).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fixture=$here/sshd-fixture.sh
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; [ "${CI:-}" = true ] && exit 1; exit 77; }

work=$(mktemp -d)
trap 'for d in ok killed-start killed-owner next; do "$fixture" stop "$work/$d" >/dev/null 2>&1; done; rm -rf "$work"' EXIT

# A run: the account exists with a password while the servers run, and the password is new.
"$fixture" start "$work/ok" >/dev/null || fail "fixture did not start"
env=$work/ok/sshd.env
[ "$(stat -c %a "$env")" = 600 ] || fail "env file is $(stat -c %a "$env"), not 600"
user=$(sed -n 's/^SSHD_USER=//p' "$env")
password=$(sed -n 's/^SSHD_PASSWORD=//p' "$env")
[ -n "$user" ] && [ ${#password} -ge 24 ] || fail "no user or a short password in the env file"
[ "$user" != ferrotest ] || fail "the account has a fixed name"
[ "$(passwd -S "$user" | cut -d' ' -f2)" = P ] || fail "account $user has no usable password during the run"
! grep -rqF -- "$password" "$here" 2>/dev/null || fail "the password is written in the checkout"

"$fixture" stop "$work/ok" >/dev/null || fail "fixture did not stop"
! getent passwd "$user" >/dev/null || fail "account $user outlives its run: $(passwd -S "$user")"

# A start that fails after making its account removes it again.
if FERRO_SSHD_BIN=/bin/false "$fixture" start "$work/broken" >/dev/null 2>&1; then
  fail "a start whose sshd cannot run succeeded"
fi
broken=$(cat "$work/broken/sshd/user" 2>/dev/null)
[ -n "$broken" ] || fail "the failed start made no account"
! getent passwd "$broken" >/dev/null || fail "account $broken outlives a failed start: $(passwd -S "$broken")"
[ ! -e "$work/broken/sshd.env" ] || fail "a failed start left an env file"

# Killed runs. A run belongs to the process that started it (ctest in a real run; a stand-in here).
# "killed-start": the start and its owner killed with -9 as soon as the main server runs, before
# the start has finished; "killed-owner": a start that finished, whose owner is killed before any
# stop. Either way sshd survives (it runs in a session of its own), with password login for an
# account whose password is in a file nobody will clean up.
alive() { [ -d "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
declare -A owner killed_user killed_root killed_pid
cases=(killed-start killed-owner)
# Both at once: a start takes a while on a busy machine.
bash -c '"$1" start "$2" >/dev/null 2>&1; sleep 600' _ "$fixture" "$work/killed-start" &
owner[killed-start]=$!
bash -c '"$1" start "$2" >/dev/null 2>&1 && touch "$2/started"; sleep 600' _ "$fixture" "$work/killed-owner" &
owner[killed-owner]=$!
for case in "${cases[@]}"; do
  dir=$work/$case
  for _ in $(seq 2400); do
    if [ "$case" = killed-start ]; then [ -s "$dir/sshd/run/main.pid" ] && break
    else [ -e "$dir/started" ] && break; fi
    alive "${owner[$case]}" || break
    sleep 0.05
  done
  # Whatever of the start still runs and the owner, the way a killed ctest ends.
  children=$(pgrep -P "${owner[$case]}")
  kill -9 "${owner[$case]}" $children 2>/dev/null
  wait "${owner[$case]}" 2>/dev/null
  [ -s "$dir/sshd/run/main.pid" ] || fail "$case: the fixture's main server did not come up"
  killed_pid[$case]=$(cat "$dir/sshd/run/main.pid")
  killed_user[$case]=$(cat "$dir/sshd/user")
  killed_root[$case]=$(cat "$dir/sshd/root")
  alive "${killed_pid[$case]}" || fail "$case: sshd did not outlive its killed run, the case tests nothing"
  getent passwd "${killed_user[$case]}" >/dev/null || fail "$case: no account to clean up"
done

# Another run, in a folder of its own, starts and stops: what the killed runs left is gone.
"$fixture" start "$work/next" >/dev/null || fail "the next fixture did not start"
"$fixture" stop "$work/next" >/dev/null || fail "the next fixture did not stop"
for case in "${cases[@]}"; do
  ! alive "${killed_pid[$case]}" || fail "$case: its sshd ${killed_pid[$case]} still runs after a later run"
  ! pgrep -f "${killed_root[$case]}/" >/dev/null || fail "$case: servers of ${killed_root[$case]} still run"
  ! getent passwd "${killed_user[$case]}" >/dev/null \
    || fail "$case: account ${killed_user[$case]} outlives its killed run: $(passwd -S "${killed_user[$case]}")"
  [ ! -e "${killed_root[$case]}" ] || fail "$case: ${killed_root[$case]} outlives its killed run"
done

echo "PASS: the fixture's account lives only during its run"
