#!/usr/bin/env bash
# The sshd fixture's test account lives only as long as its run: a start makes it with a random
# password that only the root-only env file holds; a stop and a failed start remove it.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fixture=$here/sshd-fixture.sh
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; [ "${CI:-}" = true ] && exit 1; exit 77; }

work=$(mktemp -d)
trap '"$fixture" stop "$work/ok" >/dev/null 2>&1; rm -rf "$work"' EXIT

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

echo "PASS: the fixture's account lives only during its run"
