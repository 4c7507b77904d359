#!/usr/bin/env bash
# Walks through the real program as a user would (the end-to-end walk) and leaves a screenshot of
# every step, once at normal size and once at QT_SCALE_FACTOR=2, for people to look at.
#   scripts/screenshot-tour.sh [output folder]   (default: build-test/screenshot-tour)
# Needs the test build (scripts/test.sh builds it) and root, as the sshd fixture does.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-test/screenshot-tour}")
build=build-test
[ -x "$build/Ferrolink/ferrolink" ] || { echo "build first: scripts/test.sh" >&2; exit 1; }
fixtures=$(mktemp -d /tmp/ferro-tour-fixtures.XXXXXX)
trap 'scripts/sshd-fixture.sh stop "$fixtures" >/dev/null 2>&1
      scripts/avahi-fixture.sh stop "$fixtures/avahi" >/dev/null 2>&1; rm -rf "$fixtures"' EXIT
scripts/sshd-fixture.sh start "$fixtures"
scripts/avahi-fixture.sh start "$fixtures/avahi"
rc=0
for scale in 1 2; do
  echo "== QT_SCALE_FACTOR=$scale"
  screen=1280x800x24; [ "$scale" = 2 ] && screen=2560x1600x24
  QT_SCALE_FACTOR=$scale FERRO_E2E_SCREEN=$screen Ferrolink/tests/e2e/run-e2e.sh \
    "$build/Ferrolink/ferrolink" "$out/scale-$scale" --avahi-env "$fixtures/avahi/env" \
    --sshd-env "$fixtures/sshd.env" || rc=1
done
echo "screenshots in $out"
exit $rc
