#!/usr/bin/env bash
# ctest counts a Qt Test program whose functions called QSKIP as passed. This reads the programs'
# own logs (test-results/<name>.txt, written by ferro_add_test) and lists every skipped test
# function. Under CI=true any skip not named in scripts/allowed-skips.txt fails the run; the
# allowed ones are printed at the end.
# Usage: check-skips.sh <results-dir> [<stamp>]   (only logs newer than <stamp> count)
set -uo pipefail
dir=${1:?usage: $0 <results-dir> [<stamp>]}
stamp=${2:-}
allowed_file=$(dirname "$(readlink -f "$0")")/allowed-skips.txt

declare -A allowed=()
while read -r name why; do
  [ -z "$name" ] || [[ "$name" == \#* ]] && continue
  allowed[$name]=$why
done <"$allowed_file"

unexpected=()
expected=()
logs=0
shopt -s nullglob
for f in "$dir"/*.txt; do
  [ -n "$stamp" ] && [ ! "$f" -nt "$stamp" ] && continue
  logs=$((logs + 1))
  program=$(basename "$f" .txt)
  while IFS= read -r line; do
    entry=${line#SKIP   : }
    function=${entry%%(*}
    if [ -n "${allowed[$function]+set}" ]; then
      expected+=("$program: $entry")
    else
      unexpected+=("$program: $entry")
    fi
  done < <(grep -a '^SKIP   : ' "$f")
done

echo "skipped-test guard: read $logs test logs in $dir"
if [ ${#unexpected[@]} -gt 0 ]; then
  echo "skipped test functions (${#unexpected[@]}):"
  printf '  %s\n' "${unexpected[@]}"
fi
if [ ${#expected[@]} -gt 0 ]; then
  echo "allowed skips (${#expected[@]}; see scripts/allowed-skips.txt):"
  printf '  %s\n' "${expected[@]}"
fi
if [ ${#unexpected[@]} -eq 0 ]; then
  echo "skipped-test guard: no skipped test function outside the allowed list"
  exit 0
fi
if [ "${CI:-}" = true ]; then
  echo "skipped-test guard: FAIL: ${#unexpected[@]} test functions skipped under CI=true"
  exit 1
fi
echo "skipped-test guard: ${#unexpected[@]} test functions skipped (a failure under CI=true)"
exit 0
