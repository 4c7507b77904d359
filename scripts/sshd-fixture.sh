#!/usr/bin/env bash
# Starts or stops the OpenSSH servers the integration tests talk to:
#   main    - password and public-key login, SFTP (internal-sftp)
#   nosftp  - the same, without any Subsystem line: refuses SFTP
#   legacy  - one key exchange, cipher, MAC and host-key algorithm each, all old ones
#   rekey   - like main, with a host key of its own that one test replaces (then SIGHUP); also
#             on ::1 where the machine has that address
# All listen on 127.0.0.1 on ports picked at run time, with their own host keys and configs;
# /etc/ssh is never read or written. What the servers and the test user read (home, keys,
# configs) lives in a folder of the fixture's own below /tmp, searchable by everyone: the
# checkout may sit in a folder other users cannot enter (a 0700 home or mktemp folder). Logs,
# pid files and the name of that folder stay in <dir>/sshd; <dir>/sshd.env (readable by root
# only) tells the tests where everything is. Usage: sshd-fixture.sh start|stop <dir>
#
# The test user is an account of its own for each run, with a random password that only the env
# file holds. Stop and a failed start remove it, and a start removes those that crashed runs
# left, so no account with a password a stranger could know outlives a run.
#
# A run belongs to the process that started it: ctest, or whoever ran "start" (FERRO_SSHD_OWNER_PID
# names another). Its pid and start time are recorded in the fixture's folder. Once that process
# is gone, the run is over even if nobody called "stop" (ctest killed, say): every later start ends
# its servers and removes its account and folder.
set -uo pipefail

# A start that fails half way ends the servers it already started and removes its account.
die() {
  echo "sshd fixture: $*" >&2
  if [ "${action:-}" = start ]; then
    [ -d "${run:-}" ] && stop_servers
    end_servers_of "${state:-}"
    remove_user "${user:-}"
    [ -n "${state:-}" ] && rm -rf "$state"
    rm -f "${env_file:-}"
  fi
  exit 1
}

[ $# -eq 2 ] || die "usage: $0 start|stop <dir>"
action=$1
dir=$(realpath -m "$2")
local_dir=$dir/sshd
run=$local_dir/run
logs=$local_dir/log
# The fixture's own folder, recorded in $local_dir/root by the start that made it.
state=$(cat "$local_dir/root" 2>/dev/null)
case $state in /tmp/ferrolink-sshd.*) ;; *) state= ;; esac
env_file=$dir/sshd.env
# The account of the run that started here, recorded by that start.
user=$(cat "$local_dir/user" 2>/dev/null)
case $user in ferro-*) ;; *) user= ;; esac
passphrase=ferro-passphrase
sshd_bin=${FERRO_SSHD_BIN:-/usr/sbin/sshd}
account_comment="Ferrolink test user"
instances=(main nosftp legacy rekey)
# The rekey server also listens on ::1 where this machine has it, for tests of IPv6 names.
ipv6_loopback=$(grep -qs '^0\{31\}1 .* lo$' /proc/net/if_inet6 && echo yes)

# Running and not a zombie: this machine's init may take a while to reap an orphan.
alive() {
  local st
  st=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# Removes a test account and everything it still runs. Only accounts this fixture made (named
# ferro-… or the older fixed ferrotest, with our comment) are touched.
remove_user() {
  local name=$1
  [ -n "$name" ] || return 0
  [ "$(getent passwd "$name" | cut -d: -f5)" = "$account_comment" ] || return 0
  pkill -KILL -u "$name" 2>/dev/null
  userdel -f "$name" 2>/dev/null || usermod -L -e 1 -s /usr/sbin/nologin "$name" 2>/dev/null
  getent passwd "$name" >/dev/null && echo "sshd fixture: could not remove account $name" >&2
  return 0
}

# The start time of a running process (clock ticks since boot, field 22 of its stat line), so
# that a recorded pid taken again by another process is told apart.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name (field 2) may hold spaces and parentheses: count from the last ")".
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ $# -ge 20 ] && echo "${20}"
}

# Whether the run that made fixture folder $1 is still on. The process it belongs to is recorded in
# the folder; a folder without that record comes from an older version of this script (on while one
# of its servers runs) or from a start that is about to write it (on while young).
run_is_live() {
  local st=$1 pid started
  [ -d "$st" ] || return 1
  if [ -f "$st/owner" ]; then
    read -r pid started <"$st/owner" 2>/dev/null
    [[ "${pid:-}" =~ ^[0-9]+$ ]] && alive "$pid" && [ "$(start_time "$pid")" = "${started:-}" ]
    return
  fi
  pgrep -f "$st/[^ ]*\.sshd_config" >/dev/null && return 0
  [ -n "$(find "$st" -maxdepth 0 -mmin -10 2>/dev/null)" ]
}

# The fixture sshd listeners running with a config in fixture folder $1 (any folder when empty):
# "<pid> <folder>" lines. sshd shows its command line in its process title; one that a killed start
# had only just launched may still be the setsid in front of it.
fixture_servers() {
  local want=${1:-} pid cmd
  for pid in $(pgrep -x sshd) $(pgrep -x setsid); do
    cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [[ "$cmd" =~ -f\ (/tmp/ferrolink-sshd\.[A-Za-z0-9]+)/[A-Za-z0-9_-]+\.sshd_config ]] || continue
    [ -z "$want" ] || [ "${BASH_REMATCH[1]}" = "$want" ] || continue
    echo "$pid ${BASH_REMATCH[1]}"
  done
}

# Ends the listed servers: TERM, then KILL to those that are still there after 5 s.
end_servers() {
  local pid pids=("$@")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -9 "$pid" 2>/dev/null
  done
  return 0
}

# Every server started with a config in fixture folder $1, whether or not its pid file was written
# (a start killed in between leaves none) and however many instances there are.
end_servers_of() {
  [ -n "${1:-}" ] || return 0
  local pids
  pids=$(fixture_servers "$1" | cut -d' ' -f1)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || end_servers $pids
}

# What runs that ended without their stop left (a killed ctest): their servers first, so that
# nothing logs in meanwhile, then their accounts and folders. Runs still on are not touched.
sweep_stale_runs() {
  local pid st name home pids=()
  while read -r pid st; do
    [ -n "$pid" ] && ! run_is_live "$st" && pids+=("$pid")
  done < <(fixture_servers)
  [ ${#pids[@]} -eq 0 ] || end_servers "${pids[@]}"

  getent passwd | awk -F: -v c="$account_comment" '$5 == c { print $1 ":" $6 }' |
    while IFS=: read -r name home; do
      st=${home%/home}
      # The older fixed account was shared by every run: it goes only once no run has servers.
      if [ "$name" = ferrotest ] && pgrep -f 'ferrolink-sshd\.[^/]*/main\.sshd_config' >/dev/null; then
        continue
      fi
      run_is_live "$st" && continue
      remove_user "$name"
      case $st in /tmp/ferrolink-sshd.*) rm -rf "$st" ;; esac
    done

  for st in /tmp/ferrolink-sshd.*; do
    [ -d "$st" ] && ! run_is_live "$st" && rm -rf "$st"
  done
  return 0
}

# Ends the servers a start left, by the pids recorded in their pid files. Only a process that
# really is an sshd started with our config is killed.
stop_servers() {
  local name pidfile pid cmd pids=()
  for name in "${instances[@]}"; do
    pidfile=$run/$name.pid
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null)
    if [[ "$pid" =~ ^[0-9]+$ ]] && alive "$pid"; then
      cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
      if [[ "$cmd" == *sshd* && -n "$state" && "$cmd" == *"$state/$name.sshd_config"* ]]; then
        kill "$pid" 2>/dev/null && pids+=("$pid")
      fi
    fi
    rm -f "$pidfile"
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -9 "$pid" 2>/dev/null
  done
  return 0
}

# The fixture cannot run here: say why in the env file and on stdout. ctest shows the setup as
# skipped and every test that needs sshd skips; under CI the setup fails instead.
unavailable() {
  mkdir -p "$dir"
  printf 'SSHD_UNAVAILABLE=%s\n' "$1" >"$env_file"
  if [ "${CI:-}" = true ]; then
    echo "FAIL: sshd fixture not started under CI: $1"
    exit 1
  fi
  echo "SKIP: sshd fixture not started: $1"
  exit 77
}

port_in_use() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Writes the config of one instance; extra lines come on stdin.
write_config() {
  local name=$1 port=$2
  {
    cat <<CONF
Port $port
ListenAddress 127.0.0.1
$([ "$name" = rekey ] && [ -n "$ipv6_loopback" ] && echo "ListenAddress ::1")
PidFile none
$(if [ "$name" = rekey ]; then
    echo "HostKey $state/hostkeys/rekey_host_key"
  else
    echo "HostKey $state/hostkeys/ssh_host_ed25519_key"
    echo "HostKey $state/hostkeys/ssh_host_rsa_key"
  fi)
UsePAM no
StrictModes no
PermitRootLogin no
AllowUsers $user
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $state/authkeys/%u
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
LoginGraceTime 60
MaxStartups 200:30:400
MaxSessions 64
MaxAuthTries 10
LogLevel VERBOSE
CONF
    cat
  } >"$state/$name.sshd_config"
}

# Starts one instance on a free port; a port taken between the check and sshd's bind is retried.
# sshd runs in the foreground (-D) in a session of its own: in daemon mode it detaches before it
# binds, so its exit status would not tell a taken port. Its output goes to files, never to
# ctest's pipes, which would otherwise stay open until it ends.
start_instance() {
  local name=$1 extra port attempt pid log
  extra=$(cat)
  log=$logs/$name.log
  for attempt in $(seq 20); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    port_in_use "$port" && continue
    printf '%s\n' "$extra" | write_config "$name" "$port"
    rm -f "$run/$name.pid"
    : >"$log"
    setsid "$sshd_bin" -D -f "$state/$name.sshd_config" -E "$log" \
      </dev/null >>"$logs/$name.out" 2>&1 &
    pid=$!
    # Ready once it says it listens (another program may hold the port) and answers; a machine
    # busy with other work may take a while.
    local end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
      alive "$pid" || break
      if grep -q "Server listening on 127.0.0.1 port $port\." "$log" && port_open "$port"; then
        eval "port_$name=$port"
        eval "pid_$name=$pid"
        echo "$pid" >"$run/$name.pid"
        return 0
      fi
      sleep 0.05
    done
    if alive "$pid"; then
      kill "$pid" 2>/dev/null
      die "sshd '$name' did not come up on port $port; see $log"
    fi
    grep -q 'Address already in use' "$log" \
      || die "sshd '$name' failed to start: $(tail -n 3 "$log" "$logs/$name.out" 2>/dev/null)"
  done
  die "no free port found for sshd '$name'"
}

do_start() {
  mkdir -p "$dir" || die "cannot create $dir"
  rm -f "$env_file"
  [ "$(id -u)" -eq 0 ] || unavailable "not running as root (password login needs sshd as root)"
  [ -x "$sshd_bin" ] || unavailable "$sshd_bin is not installed (openssh-server)"
  command -v ssh-keygen >/dev/null || unavailable "ssh-keygen is not installed (openssh-client)"
  command -v useradd >/dev/null || unavailable "useradd is not available"

  stop_servers
  end_servers_of "$state"
  remove_user "$user"
  [ -n "$state" ] && rm -rf "$state"
  sweep_stale_runs
  rm -rf "$local_dir"
  mkdir -p "$run" "$logs" || die "cannot create $local_dir"
  # Not $TMPDIR: that may be private to the user running the tests.
  local base=/tmp
  [ "$(stat -c %a "$base")" = 1777 ] || die "$base is not world-writable with the sticky bit (mode $(stat -c %a "$base"))"
  state=$(mktemp -d "$base/ferrolink-sshd.XXXXXX") || die "cannot create a folder in $base"
  echo "$state" >"$local_dir/root"
  # The process this run belongs to, before anything a later sweep would remove exists. Written
  # whole or not at all: a sweep must never read half of it.
  local owner=${FERRO_SSHD_OWNER_PID:-$PPID} owner_started
  owner_started=$(start_time "$owner") || die "the owning process $owner is not running"
  echo "$owner $owner_started" >"$state/owner.new" && mv "$state/owner.new" "$state/owner" \
    || die "cannot write $state/owner"
  mkdir -p "$state"/{hostkeys,keys,authkeys,home} || die "cannot create $state"
  chmod 755 "$state"
  mkdir -p /run/sshd && chmod 755 /run/sshd

  # The test user: a new account for this run, its password random and written only into the
  # env file. Recorded first, so that a failed start or a later stop finds it.
  user=ferro-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  echo "$user" >"$local_dir/user"
  local password
  password=$(head -c 32 /dev/urandom | base64 | tr -d '/+=\n')
  [ ${#password} -ge 24 ] || die "cannot make a password"
  useradd -M -d "$state/home" -s /bin/sh -c "$account_comment" "$user" || die "useradd $user failed"
  echo "$user:$password" | chpasswd || die "chpasswd failed"
  uid=$(id -u "$user") gid=$(id -g "$user")

  # Host keys and client keys, made in parallel (RSA takes a moment).
  local k=$state/keys
  ssh-keygen -q -t ed25519 -N '' -C fixture-host -f "$state/hostkeys/ssh_host_ed25519_key" &
  ssh-keygen -q -t rsa -b 3072 -N '' -C fixture-host -f "$state/hostkeys/ssh_host_rsa_key" &
  ssh-keygen -q -t ed25519 -N '' -C fixture-rekey -f "$state/hostkeys/rekey_host_key" &
  ssh-keygen -q -t ed25519 -N '' -C ed25519 -f "$k/id_ed25519" &
  ssh-keygen -q -t ed25519 -N "$passphrase" -C ed25519-passphrase -f "$k/id_ed25519_passphrase" &
  ssh-keygen -q -t rsa -b 3072 -N '' -C rsa -f "$k/id_rsa" &
  ssh-keygen -q -t rsa -b 3072 -N "$passphrase" -C rsa-passphrase -f "$k/id_rsa_passphrase" &
  ssh-keygen -q -t ecdsa -b 256 -N '' -C ecdsa -f "$k/id_ecdsa" &
  ssh-keygen -q -t rsa -b 3072 -m PEM -N '' -C rsa-pem -f "$k/id_rsa_pem" &
  ssh-keygen -q -t ed25519 -N '' -C not-authorized -f "$k/id_unauthorized" &
  wait
  for f in "$state"/hostkeys/ssh_host_{ed25519,rsa}_key "$state"/hostkeys/rekey_host_key \
           "$k"/id_{ed25519,ed25519_passphrase,rsa,rsa_passphrase,ecdsa,rsa_pem,unauthorized}; do
    [ -s "$f" ] && [ -s "$f.pub" ] || die "ssh-keygen did not write $f"
  done
  # Tests run as root; the keys stay private to root, as ssh itself wants.
  chmod 600 "$k"/id_* "$state"/hostkeys/*_key
  chmod 644 "$k"/*.pub

  cat "$k"/id_{ed25519,ed25519_passphrase,rsa,rsa_passphrase,ecdsa,rsa_pem}.pub \
    >"$state/authkeys/$user"
  chmod 755 "$state/authkeys"
  chmod 644 "$state/authkeys/$user"

  # Something to find at login, and a home the test user owns.
  printf 'hello from the sshd fixture\n' >"$state/home/hello.txt"
  chown -R "$uid:$gid" "$state/home"
  chmod 755 "$state/home"
  chmod 644 "$state/home/hello.txt"
  runuser -u "$user" -- test -w "$state/home" \
    || die "user $user cannot write $state/home: $(namei -m "$state/home" 2>&1 | tr '\n' ' ')"

  start_instance main <<CONF
Subsystem sftp internal-sftp -d $state/home
CONF
  start_instance nosftp <<CONF
CONF
  # Old algorithms only; OpenSSH 9 turned ssh-rsa signatures off by default.
  start_instance legacy <<CONF
Subsystem sftp internal-sftp -d $state/home
KexAlgorithms diffie-hellman-group14-sha1
Ciphers aes128-ctr
MACs hmac-sha2-256-etm@openssh.com
HostKeyAlgorithms ssh-rsa
PubkeyAcceptedAlgorithms +ssh-rsa
CONF
  start_instance rekey <<CONF
Subsystem sftp internal-sftp -d $state/home
CONF

  # known_hosts lines for every instance, for tests of host-key checking.
  local name port
  : >"$state/known_hosts"
  for name in main nosftp legacy; do
    eval "port=\$port_$name"
    for f in "$state"/hostkeys/ssh_host_*.pub; do
      printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$f")" >>"$state/known_hosts"
    done
  done

  local tmp=$env_file.tmp
  (umask 077 && : >"$tmp") || die "cannot write $tmp"
  cat >"$tmp" <<ENV
SSHD_HOST=127.0.0.1
SSHD_PORT=$port_main
SSHD_NOSFTP_PORT=$port_nosftp
SSHD_LEGACY_PORT=$port_legacy
SSHD_REKEY_PORT=$port_rekey
SSHD_REKEY_PID=$pid_rekey
SSHD_REKEY_HOST_KEY=$state/hostkeys/rekey_host_key
SSHD_REKEY_IPV6=${ipv6_loopback:-no}
SSHD_PIDS=$pid_main,$pid_nosftp,$pid_legacy,$pid_rekey
SSHD_USER=$user
SSHD_UID=$uid
SSHD_GID=$gid
SSHD_PASSWORD=$password
SSHD_HOME=$state/home
SSHD_KNOWN_HOSTS=$state/known_hosts
SSHD_HOST_KEY_ED25519=$state/hostkeys/ssh_host_ed25519_key.pub
SSHD_HOST_KEY_RSA=$state/hostkeys/ssh_host_rsa_key.pub
SSHD_KEY_ED25519=$k/id_ed25519
SSHD_KEY_ED25519_ENCRYPTED=$k/id_ed25519_passphrase
SSHD_KEY_RSA=$k/id_rsa
SSHD_KEY_RSA_ENCRYPTED=$k/id_rsa_passphrase
SSHD_KEY_PASSPHRASE=$passphrase
SSHD_KEY_ECDSA=$k/id_ecdsa
SSHD_KEY_RSA_PEM=$k/id_rsa_pem
SSHD_KEY_UNAUTHORIZED=$k/id_unauthorized
SSHD_LOG_DIR=$logs
ENV
  mv "$tmp" "$env_file"
  echo "sshd fixture: main on 127.0.0.1:$port_main, no SFTP on :$port_nosftp, legacy algorithms on :$port_legacy, rekey on :$port_rekey (user $user, home $state/home)"
}

do_stop() {
  rm -f "$env_file"
  [ -d "$local_dir" ] || exit 0
  stop_servers
  end_servers_of "$state"
  remove_user "$user"
  [ -n "$state" ] && rm -rf "$state"
  rm -f "$local_dir/root"
  echo "sshd fixture stopped, account ${user:-(none)} removed; logs stay in $logs"
}

case $action in
  start) do_start ;;
  stop) do_stop ;;
  *) die "usage: $0 start|stop <dir>" ;;
esac
