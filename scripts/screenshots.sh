#!/usr/bin/env bash
# Renders the screenshots of every view: runs each screenshot program of Ferrolink/tools/ and
# OrvoUIKit/tools/ from the test build, each into a folder of its own below the output folder.
# The programs also check what they show (texts cut at a larger font, a window wider than its
# size) and fail when it is wrong; so does this script then.
#
#   scripts/screenshots.sh [output folder, build-test/screenshots by default] [extra arguments for every program:
#                          --dark for the dark palette, --font-size=13 for a larger desktop font]
#
# Several --font-size options run every program once per size, into <output folder>/<size>pt/.
# Offscreen by default; QT_QPA_PLATFORM=xcb under xvfb-run, and QT_SCALE_FACTOR=2, pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-test}"
out="${1:-$build/screenshots}"
shift || true
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

sizes=()
others=()
for argument in "$@"; do
  case "$argument" in
    --font-size=*) sizes+=("$argument") ;;
    *) others+=("$argument") ;;
  esac
done

status=0
ran=0
# run <output folder> [arguments...]
run() {
  local folder=$1
  shift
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
      mkdir -p "$folder/$name"
      echo "== $name $* -> $folder/$name"
      if ! "$program" "$folder/$name" "$@"; then
        echo "$name $* failed" >&2
        status=1
      fi
      ran=$((ran + 1))
    done
  done
}

if [ ${#sizes[@]} -le 1 ]; then
  run "$out" "${sizes[@]}" "${others[@]}"
else
  for size in "${sizes[@]}"; do
    run "$out/${size#--font-size=}pt" "$size" "${others[@]}"
  done
fi
echo "$ran program runs into $out"
exit "$status"
