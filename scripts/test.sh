#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite (unit tests and the fixtures with real sshd, keyring and avahi).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
# -O1 is what the sanitizers recommend; asserts stay on; -g1 keeps line numbers in reports and
# builds faster than full debug information.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
cmake --build build-test
source scripts/test-env.sh
stamp=$(mktemp)
trap 'rm -rf "$stamp" "${FERRO_RUN_HOME:-}"' EXIT
ferro_use_run_home
cd build-test
# Only this run's logs count: a test that did not run leaves no stale skip behind.
mkdir -p test-results
rm -f test-results/*.txt
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
bash ../scripts/check-skips.sh test-results "$stamp" || status=1
exit $status
