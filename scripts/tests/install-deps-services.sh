#!/usr/bin/env bash
# install-deps.sh leaves no host-wide sshd or avahi enabled or running that it installed, after
# any run: a successful one, a failed one, or one that finds nothing missing after an earlier run
# was killed. A service that was there before is left alone, and so is a policy-rc.d of someone
# else's; the guard a killed install left is taken away.
#
# apt-get, dpkg-query and systemctl are stand-ins that keep their state in files: a real install
# cannot be made to fail half way on demand, and the test must not change this machine.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

# dpkg-query -W -f='${Status}' <package>: "install ok installed" unless the package is listed in
# $FAKE/db with another status.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
for pkg; do :; done
status="install ok installed"
while read -r name rest; do [ "$name" = "$pkg" ] && status=$rest; done <"$FAKE/db"
[ "$status" = unknown ] && exit 1
printf '%s' "$status"
EOF
# apt-get install: installs the packages one by one as their postinst would (the daemons' units
# enabled for boot, started unless policy-rc.d forbids it); with $FAKE/fail-after naming a
# package, the install fails right after that one.
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
[ "$1" = update ] && exit 0
shift
for pkg in "$@"; do
  case $pkg in -*) continue ;; esac
  sed -i "/^$pkg /d" "$FAKE/db" 2>/dev/null
  case $pkg in
    openssh-server) units="ssh.service ssh.socket" ;;
    avahi-daemon) units="avahi-daemon.service avahi-daemon.socket" ;;
    *) units= ;;
  esac
  for unit in $units; do
    echo enabled >"$FAKE/units/$unit"
    if [ -x "$FERRO_DEPS_GUARD" ] && ! "$FERRO_DEPS_GUARD"; then :; else echo "$unit" >>"$FAKE/started"; fi
  done
  [ "$(cat "$FAKE/fail-after" 2>/dev/null)" = "$pkg" ] && { echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2; exit 100; }
done
exit 0
EOF
cat >"$bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE/systemctl.log"
verb=$1
for unit; do :; done
case $verb in
  is-enabled) state=$(cat "$FAKE/units/$unit" 2>/dev/null || echo disabled); echo "$state"; [ "$state" = enabled ] ;;
  disable) echo disabled >"$FAKE/units/$unit" ;;
  is-active) exit 3 ;;
  stop) ;;
esac
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin"/*

export PATH=$bin:$PATH

# One case: prepares $FAKE, runs install-deps.sh --tests, returns its status.
run_case() {
  export FAKE=$work/$1
  export FERRO_DEPS_GUARD=$FAKE/policy-rc.d FERRO_DEPS_STATE_DIR=$FAKE/state
  mkdir -p "$FAKE/units" "$FAKE/state"
  : >"$FAKE/db"
}
run() { bash "$here/install-deps.sh" --tests >"$FAKE/out" 2>&1; }
unit_state() { cat "$FAKE/units/$1" 2>/dev/null || echo disabled; }
expect_disabled() {
  local unit
  for unit in "$@"; do
    [ "$(unit_state "$unit")" = disabled ] || fail "$case: $unit is left enabled for boot: $(cat "$FAKE/out")"
  done
}

# An install that fails after the daemons were configured: their units are disabled all the same,
# and the guard is gone.
case=failed-install
run_case $case
printf 'openssh-server not-installed\navahi-daemon not-installed\n' >"$FAKE/db"
echo avahi-daemon >"$FAKE/fail-after"
run && fail "$case: a failed install reported success"
expect_disabled ssh.service ssh.socket avahi-daemon.service avahi-daemon.socket
[ ! -e "$FERRO_DEPS_GUARD" ] || fail "$case: the guard outlives the install"
[ ! -s "$FAKE/started" ] || fail "$case: services started during the install: $(cat "$FAKE/started")"

# A run after one that was killed before it could disable anything: nothing is missing now, and
# the services it installed are disabled anyway; the guard it left goes.
case=rerun-after-kill
run_case $case
echo openssh-server >"$FAKE/state/installed-services"
echo enabled >"$FAKE/units/ssh.service"
echo enabled >"$FAKE/units/ssh.socket"
printf '#!/bin/sh\n# placed by Ferrolink'"'"'s install-deps.sh 999999999 12345\nexit 101\n' >"$FERRO_DEPS_GUARD"
run || fail "$case: failed: $(cat "$FAKE/out")"
expect_disabled ssh.service ssh.socket
[ ! -e "$FERRO_DEPS_GUARD" ] || fail "$case: the guard of the killed install is still there"

# A service the machine had before, and a policy-rc.d of someone else's: both left as they are,
# and nothing is asked of systemctl but questions.
case=there-before
run_case $case
echo enabled >"$FAKE/units/ssh.service"
printf '#!/bin/sh\nexit 101\n' >"$FERRO_DEPS_GUARD"
chmod +x "$FERRO_DEPS_GUARD"
run || fail "$case: failed: $(cat "$FAKE/out")"
[ "$(unit_state ssh.service)" = enabled ] || fail "$case: a service installed before was disabled"
[ -e "$FERRO_DEPS_GUARD" ] || fail "$case: someone else's policy-rc.d was removed"
! grep -qvE '^is-(enabled|active)' "$FAKE/systemctl.log" 2>/dev/null \
  || fail "$case: systemctl was asked to change something: $(cat "$FAKE/systemctl.log")"

# A successful install: nothing starts while it runs, nothing stays enabled after, and the record
# of what it installed lets a later run keep it so.
case=install
run_case $case
printf 'openssh-server not-installed\n' >"$FAKE/db"
run || fail "$case: failed: $(cat "$FAKE/out")"
expect_disabled ssh.service ssh.socket
[ ! -s "$FAKE/started" ] || fail "$case: services started during the install: $(cat "$FAKE/started")"
[ ! -e "$FERRO_DEPS_GUARD" ] || fail "$case: the guard outlives the install"
grep -qx openssh-server "$FAKE/state/installed-services" || fail "$case: the install was not recorded"

echo "PASS: install-deps.sh leaves the services it installed disabled after every run"
