# What every test run shares: the sanitizer settings, and a home of the run's own. Sourced by the
# scripts that run tests.
# shellcheck shell=bash
ferro_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ferro_source/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset ferro_source

# Points HOME and the XDG folders at a new private folder, named in FERRO_RUN_HOME (the caller
# removes it), so that two runs on one machine never share settings, site files, logs, downloads
# or runtime sockets, and no test reads the real user's files (~/.ssh/known_hosts among them) nor
# the system's known-hosts files (FERROLINK_SSH_SYSTEM_DIR stands in for /etc/ssh).
ferro_use_run_home() {
  FERRO_RUN_HOME=$(mktemp -d /tmp/ferro-home.XXXXXX) || return 1
  mkdir -m 0700 "$FERRO_RUN_HOME"/{config,data,state,cache,runtime} || return 1
  export HOME=$FERRO_RUN_HOME XDG_CONFIG_HOME=$FERRO_RUN_HOME/config \
    XDG_DATA_HOME=$FERRO_RUN_HOME/data XDG_STATE_HOME=$FERRO_RUN_HOME/state \
    XDG_CACHE_HOME=$FERRO_RUN_HOME/cache XDG_RUNTIME_DIR=$FERRO_RUN_HOME/runtime \
    FERROLINK_SSH_SYSTEM_DIR=$FERRO_RUN_HOME/etc/ssh
}
