#!/usr/bin/env bash
# Installs the Debian packages Ferrolink needs. Idempotent: installs nothing when everything is
# there, but every run makes sure that the services it once installed stay disabled.
#   install-deps.sh          what building and running the application needs
#   install-deps.sh --tests  that, plus the servers and tools the test suite starts
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qcoro-qt6-dev
  libssh-dev libssl-dev libsecret-1-dev libavahi-client-dev libsystemd-dev libexiv2-dev libcurl4-openssl-dev zlib1g-dev
  fonts-dejavu-core
)
TEST_PACKAGES=(
  openssh-server openssh-client
  gnome-keyring dbus dbus-x11 libsecret-tools libglib2.0-bin
  avahi-daemon avahi-utils iproute2
  xvfb xauth x11-utils openbox at-spi2-core python3-pyatspi xdotool imagemagick
  python3-asyncssh
  curl openssl procps psmisc desktop-file-utils
)
# Packages whose install would start a system-wide service, and that service's units.
DAEMON_PACKAGES=(openssh-server avahi-daemon)
daemon_units() {
  case $1 in
    openssh-server) echo ssh.service ssh.socket ;;
    avahi-daemon) echo avahi-daemon.service avahi-daemon.socket ;;
  esac
}

case "${1:-}" in
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The tests run their own sshd and avahi instances; installing the packages must not start
# host-wide ones (a host-wide avahi would talk multicast on the real network). The guard stands
# only while this install runs, and only when this script put it there: it names the run that
# placed it, so that one a killed run left is taken away by the next.
guard=${FERRO_DEPS_GUARD:-/usr/sbin/policy-rc.d}
# What this script installed of DAEMON_PACKAGES, one name a line, recorded before the install.
state_dir=${FERRO_DEPS_STATE_DIR:-/var/lib/ferrolink}
installed_record=$state_dir/installed-services
guard_marker="# placed by Ferrolink's install-deps.sh"

start_time() { # pid: field 22 of its stat line, empty when it is gone
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ $# -ge 20 ] && echo "${20}"
  return 0
}
guard_is_ours() { # the guard was placed by this script: its run's "<pid> <start time>" on stdout
  [ -f "$guard" ] && sed -n "s/^$guard_marker \([0-9]* [0-9]*\)\$/\1/p" "$guard" | grep .
}
placed_guard=false
remove_guard() {
  if $placed_guard; then $SUDO rm -f "$guard"; fi
}
remove_stale_guard() {
  local owner pid started
  owner=$(guard_is_ours) || return 0
  read -r pid started <<<"$owner"
  [ "$(start_time "$pid")" = "$started" ] && return 0
  echo "install-deps: removing $guard, left by an install that did not finish" >&2
  $SUDO rm -f "$guard"
}

package_present() { # dpkg has the package's files on disk, configured or not
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  case ${status##* } in not-installed | config-files | "") return 1 ;; esac
}

# The packages enable their services for the next boot, and a failed or interrupted install may
# have done so before anything could undo it. A host-wide sshd accepts password logins and a
# host-wide avahi talks on the real network: what this script installed is neither enabled nor
# running after any run of it, whether the install failed, was killed earlier, or nothing was
# missing this time. A service that was there before is left as it was.
disable_our_services() {
  [ -f "$installed_record" ] || return 0
  local p unit kept=()
  while read -r p; do
    [ -n "$p" ] || continue
    package_present "$p" || continue
    kept+=("$p")
    for unit in $(daemon_units "$p"); do
      if [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ]; then
        $SUDO systemctl disable --quiet "$unit" 2>/dev/null || echo "install-deps: could not disable $unit" >&2
      fi
      if [ -d /run/systemd/system ] && systemctl is-active --quiet "$unit" 2>/dev/null; then
        $SUDO systemctl stop --quiet "$unit" 2>/dev/null || echo "install-deps: could not stop $unit" >&2
      fi
    done
  done <"$installed_record"
  # A package removed since is no longer ours to look after.
  if [ "${#kept[@]}" -ne "$(grep -c . "$installed_record" || true)" ]; then
    for p in "${kept[@]}"; do echo "$p"; done | $SUDO tee "$installed_record.new" >/dev/null
    $SUDO mv "$installed_record.new" "$installed_record"
  fi
  return 0
}

finish() {
  local status=$?
  remove_guard
  disable_our_services
  exit $status
}
trap finish EXIT

remove_stale_guard

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

daemons=() new_daemons=()
for p in "${missing[@]}"; do
  for d in "${DAEMON_PACKAGES[@]}"; do
    [ "$p" = "$d" ] || continue
    daemons+=("$p")
    package_present "$p" || new_daemons+=("$p")
  done
done
if [ ${#new_daemons[@]} -gt 0 ]; then
  # Recorded before the install, so that a run after a failed or killed one still knows them.
  $SUDO mkdir -p "$state_dir"
  for p in "${new_daemons[@]}"; do
    grep -qxF "$p" "$installed_record" 2>/dev/null || echo "$p" | $SUDO tee -a "$installed_record" >/dev/null
  done
fi
if [ ${#daemons[@]} -gt 0 ] && [ ! -e "$guard" ]; then
  printf '#!/bin/sh\n%s %s %s\nexit 101\n' "$guard_marker" "$$" "$(start_time $$)" | $SUDO tee "$guard" >/dev/null
  $SUDO chmod +x "$guard"
  placed_guard=true
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
