#!/usr/bin/env bash
# Installs the Debian packages Ferrolink needs. Idempotent: does nothing when everything is there.
#   install-deps.sh          what building and running the application needs
#   install-deps.sh --tests  that, plus the servers and tools the test suite starts
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qcoro-qt6-dev
  libssh-dev libssl-dev libsecret-1-dev libavahi-client-dev libsystemd-dev libexiv2-dev libcurl4-openssl-dev zlib1g-dev
  fonts-dejavu-core
)
TEST_PACKAGES=(
  openssh-server openssh-client
  gnome-keyring dbus dbus-x11 libsecret-tools libglib2.0-bin
  avahi-daemon avahi-utils iproute2
  xvfb xauth x11-utils openbox at-spi2-core python3-pyatspi xdotool imagemagick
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

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The tests run their own sshd and avahi instances; installing the packages must not start
# host-wide ones (a host-wide avahi would talk multicast on the real network). The guard stands
# only while this install runs, and only when this script put it there.
guard=/usr/sbin/policy-rc.d
placed_guard=false
remove_guard() {
  if $placed_guard; then $SUDO rm -f "$guard"; fi
}
trap remove_guard EXIT
for p in "${missing[@]}"; do
  for d in "${DAEMON_PACKAGES[@]}"; do
    if [ "$p" = "$d" ] && [ ! -e "$guard" ]; then
      printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
      $SUDO chmod +x "$guard"
      placed_guard=true
    fi
  done
done

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The packages enable their services for the next boot. A host-wide sshd accepts password logins
# and a host-wide avahi talks on the real network: what this install brought in is neither
# enabled nor running afterwards. A service that was there before is left as it was.
for p in "${missing[@]}"; do
  for unit in $(daemon_units "$p"); do
    $SUDO systemctl disable --quiet "$unit" 2>/dev/null || true
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl stop --quiet "$unit" 2>/dev/null || true
    fi
  done
done
