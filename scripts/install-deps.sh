#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qcoro-qt6-dev
  libssh-dev libsecret-1-dev libavahi-client-dev libsystemd-dev libexiv2-dev
  openssh-server openssh-client
  gnome-keyring dbus dbus-x11 libsecret-tools
  avahi-daemon avahi-utils iproute2
  xvfb xauth fonts-dejavu-core
  curl openssl procps psmisc
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Daemon packages (sshd, avahi) must not start a host-wide service on install: the tests run
# their own instances, and a host-wide avahi would talk multicast on the real network.
if [ ! -x /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
