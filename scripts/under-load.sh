#!/usr/bin/env bash
# Runs chosen tests of a test build again and again while every core is kept busy, and reports how
# many runs of each passed: the proof that a test waits for what it asked and not for a quiet
# machine. The load is one busy loop per core, a parallel compile of the project that starts over
# whenever it ends, and, with --second-suite, the whole suite of a second test build on a loop (two
# runs of the suite on one machine at once).
#
#   scripts/under-load.sh [--runs N] [--build DIR] [--second-suite DIR] [--no-compile]
#                         [--together] [--out DIR] TEST...
#
# TEST is a ctest name, matched whole (screenshots.light) or, ending in ".*" or "*", as a prefix
# (screenshots.*). --build is the test build the tests run in (default build-test); --second-suite
# another test build, made by scripts/test.sh in a second checkout. --together starts the tests
# of a round all at once, as the suite does, instead of one after the other. Logs of failed runs
# stay in --out (default <build>/under-load). Exits 0 only when every run passed.
set -uo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
runs=10 build=$source_dir/build-test second="" compile=1 together=0 out=""
tests=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    --second-suite) second=$(realpath "$2"); shift 2 ;;
    --no-compile) compile=0; shift ;;
    --together) together=1; shift ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) tests+=("$1"); shift ;;
  esac
done
[ ${#tests[@]} -gt 0 ] || { echo "usage: $0 [--runs N] [--build DIR] [--second-suite DIR] TEST..." >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a positive number" >&2; exit 2; }
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build is not a test build (run scripts/test.sh first)" >&2; exit 2; }
if [ -n "$second" ]; then
  [ -f "$second/CTestTestfile.cmake" ] || { echo "$second is not a test build" >&2; exit 2; }
  [ "$second" != "$build" ] || { echo "the second suite needs a build folder of its own" >&2; exit 2; }
fi
out=${out:-$build/under-load}
mkdir -p "$out"
rm -f "$out"/*.log
export CI=true
# shellcheck source=test-env.sh
source "$source_dir/scripts/test-env.sh"

# A name as an extended regular expression that matches it to the letter.
escaped() {
  printf '%s' "$1" | sed 's/[][().+?^$|\\]/\\&/g'
}

# The ctest regular expression of a test argument.
pattern_of() {
  local t=$1
  case $t in
    *'.*'|*'*') t=${t%\*}; t=${t%.}; printf '^%s' "$(escaped "$t")" ;;
    *) printf '^%s$' "$(escaped "$t")" ;;
  esac
}

# Every test the arguments name, each once, in the order named.
names=()
for t in "${tests[@]}"; do
  re=$(pattern_of "$t")
  # ctest -N lists the fixtures a test needs beside it; they run with it, not on their own.
  found=$(cd "$build" && ctest -N -R "$re" | sed -n 's/^ *Test *#[0-9]*: //p' | grep -E "$re")
  [ -n "$found" ] || { echo "no test in $build is named $t" >&2; exit 2; }
  while read -r n; do
    [[ " ${names[*]} " == *" $n "* ]] || names+=("$n")
  done <<<"$found"
done

load_pids=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ferro-load.XXXXXX")
stop_load() {
  local p
  for p in "${load_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$scratch" "${FERRO_RUN_HOME:-}" "${second_home:-}"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

cores=$(nproc)
echo "load: $cores busy loops$([ $compile = 1 ] && echo ", a parallel compile")$([ -n "$second" ] && echo ", the suite of $second on a loop")"
for _ in $(seq "$cores"); do
  setsid bash -c 'while :; do :; done' &
  load_pids+=($!)
done
if [ $compile = 1 ]; then
  # A compile of the project in a folder of its own, over and over, without a compiler cache.
  setsid bash -c '
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug >"$2.configure.log" 2>&1 || exit 1
    while :; do
      CCACHE_DISABLE=1 cmake --build "$2" -j "$3" >/dev/null 2>&1
      cmake --build "$2" --target clean >/dev/null 2>&1
    done' bash "$source_dir" "$scratch/compile" "$cores" &
  load_pids+=($!)
fi
if [ -n "$second" ]; then
  # The second suite has a home of its own, as a second run of scripts/test.sh would.
  ferro_use_run_home
  second_home=$FERRO_RUN_HOME
  setsid bash -c '
    cd "$1" || exit 1
    round=0
    while :; do
      round=$((round + 1))
      if ctest -j "$2" --output-on-failure >"$3/second-suite-$round.log" 2>&1; then rm -f "$3/second-suite-$round.log"
      else echo "(the second suite failed in round $round: $3/second-suite-$round.log)"; fi
    done' bash "$second" "$cores" "$out" &
  load_pids+=($!)
fi

ferro_use_run_home
declare -A passed
for n in "${names[@]}"; do passed[$n]=0; done
status=0
for round in $(seq "$runs"); do
  if [ $together = 1 ]; then
    log=$out/round-$round.log
    start=$SECONDS
    alternatives=$(for n in "${names[@]}"; do pattern_of "$n"; echo; done | paste -sd'|')
    (cd "$build" && ctest --output-on-failure -j "${#names[@]}" -R "$alternatives") >"$log" 2>&1
    failed=0
    for n in "${names[@]}"; do
      # ctest's line for a test that ended: "1/4 Test #88: name ....   Passed  104.2 sec"
      if grep -qE "Test +#[0-9]+: $(escaped "$n") \.+ +Passed" "$log"; then
        passed[$n]=$((passed[$n] + 1))
        echo "run $round of $n: passed"
      else
        failed=1
        echo "run $round of $n: FAILED, see $log"
      fi
    done
    if [ $failed = 0 ]; then rm -f "$log"; else status=1; fi
    echo "round $round took $((SECONDS - start)) s"
    continue
  fi
  for n in "${names[@]}"; do
    log=$out/$n-$round.log
    start=$SECONDS
    if (cd "$build" && ctest --output-on-failure -R "$(pattern_of "$n")") >"$log" 2>&1; then
      passed[$n]=$((passed[$n] + 1))
      rm -f "$log"
      echo "run $round of $n: passed ($((SECONDS - start)) s)"
    else
      status=1
      echo "run $round of $n: FAILED ($((SECONDS - start)) s), see $log"
    fi
  done
done

echo
echo "passed runs under load ($cores cores busy):"
for n in "${names[@]}"; do
  printf '  %-28s %d of %d\n' "$n" "${passed[$n]}" "$runs"
done
exit $status
