#!/usr/bin/env bash
# Runs a command under a private D-Bus session bus with a fresh, unlocked gnome-keyring Secret
# Service, so that tests never touch the user's own keyring.
set -u
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "SKIP: dbus-run-session or gnome-keyring-daemon is not installed"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
kr_home=$(mktemp -d)
trap 'rm -rf "$kr_home"' EXIT
# A fresh home each run: a keyring left from an earlier run has another password and stays locked.
HOME=$kr_home XDG_DATA_HOME=$kr_home/share XDG_CONFIG_HOME=$kr_home/config \
  dbus-run-session -- sh -c '
    echo ferrolink-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 \
      || { echo "SKIP: gnome-keyring-daemon did not start"; exit 77; }
    "$@"
    rc=$?
    pkill -P $$ gnome-keyring 2>/dev/null
    exit $rc' sh "$@"
