#!/usr/bin/env bash
# Renders the screenshots of every view: runs each screenshot program of Ferrolink/tools/ and
# OrvoUIKit/tools/ from the test build, each into a folder of its own below the output folder.
#
#   scripts/screenshots.sh [output folder, build-test/screenshots by default] [extra arguments for every program:
#                          --dark for the dark palette, --font-size=13 for a larger desktop font]
#
# Offscreen by default; QT_QPA_PLATFORM=xcb under xvfb-run, and QT_SCALE_FACTOR=2, pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-test}"
out="${1:-$build/screenshots}"
shift || true
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
status=0
ran=0
for module in Ferrolink OrvoUIKit; do
  for dir in "$module"/tools/*/; do
    [ -f "$dir/CMakeLists.txt" ] || continue
    name="$(basename "$dir")"
    program="$build/tools/$module/$name/$name"
    if [ ! -x "$program" ]; then
      echo "missing $program: build the test build first (cmake --build $build)" >&2
      status=1
      continue
    fi
    mkdir -p "$out/$name"
    echo "== $name -> $out/$name"
    if ! "$program" "$out/$name" "$@"; then
      echo "$name failed" >&2
      status=1
    fi
    ran=$((ran + 1))
  done
done
echo "$ran programs run into $out"
exit "$status"
