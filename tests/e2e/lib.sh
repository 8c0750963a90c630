# shellcheck shell=bash
# Shared steps of the end-to-end scripts (sourced, bash). Each script makes
# its own lab, runs the helper service in the lab's client host, drives it
# with qbctl and takes the lab down again, also when it fails or is killed.
#
#   . "$(dirname "$0")/lib.sh"
#   e2e_init NAME BUILD_DIR     root and a built helper, else exit 77
#   e2e_lab_up                  a lab of this script's own (trap: always down)
#   e2e_helper_start            the helper in the client host, warm-up done
#   qb ARGS / qbu ARGS          qbctl as root / as an unprivileged user
#   e2e_snapshot FILE           the client host's routes, rules (IPv4 and
#                               IPv6, with the helper's tables), addresses,
#                               nftables rule set and resolver file
#   e2e_same BEFORE AFTER WHAT  byte-for-byte comparison, diff on a change
#   e2e_check COND... / e2e_fail MSG / e2e_finish
#
# Nothing here touches the machine's own routes, DNS or firewall: every host
# command runs inside the lab's client host.

e2e_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
e2e_lab=$e2e_checkout/tests/rig/lab.sh
# shellcheck source=tests/rig/wait-scale.sh
. "$e2e_checkout/tests/rig/wait-scale.sh"
e2e_failures=0
# Extra NAME=VALUE settings for the helper that e2e_helper_start starts.
e2e_helper_env=()
e2e_lab_is_up=0
# The unprivileged user qbctl runs as where admission matters (the helper
# admits uids from 1000 up; no account is needed for setpriv).
e2e_uid=${QB_E2E_UID:-1000}

e2e_now() { echo "${EPOCHREALTIME/./}"; }
# Seconds with one decimal since a value of e2e_now.
e2e_since() {
  local us=$(($(e2e_now) - $1))
  printf '%d.%d' $((us / 1000000)) $((us % 1000000 / 100000))
}

e2e_say() { printf '%s: %s\n' "$e2e_name" "$*"; }

e2e_init() {
  e2e_name=$1
  local build_arg=${2:-}
  e2e_started=$(e2e_now)
  if [ "$(id -u)" != 0 ]; then
    echo "needs root: skipped"
    exit 77
  fi
  [ -n "$build_arg" ] && [ -d "$build_arg" ] || {
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
  }
  build=$(cd "$build_arg" && pwd -P)
  if [ ! -x "$build/helper/quillbarrow-helper" ] || [ ! -x "$build/helper/qbctl" ]; then
    echo "quillbarrow-helper or qbctl is not built in $build: skipped"
    exit 77
  fi
  e2e_work=$(mktemp -d "${TMPDIR:-/tmp}/qb-e2e-$e2e_name.XXXXXX")
  e2e_helper_log=$build/e2e-$e2e_name.helper.log
  # Bounds of the waits for slow starts (the warm-up), by the build and load.
  e2e_scale=$(qb_wait_scale "$build")
  rm -f "$e2e_helper_log"
  export QB_RIG_RECORD=$e2e_work/lab.record QB_RIG_BUILD=$build QB_RIG_OWNER=$$
  unset QB_RIG_DIR QB_RIG_HELPER QB_RIG_QBCTL QB_USER QB_PASS QUILLBARROW_SOCKET
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

lab() { "$e2e_lab" "$@"; }
in_client() { "$e2e_lab" exec client "$@"; }
qb() { "$e2e_lab" qbctl "$@"; }
qbu() { "$e2e_lab" qbctl --user "$e2e_uid" "$@"; }

e2e_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ "$rc" != 0 ] && [ "$rc" != 77 ] && [ -s "$e2e_helper_log" ]; then
    echo "--- the helper's log, last 60 lines ($e2e_helper_log)"
    tail -n 60 "$e2e_helper_log"
  fi
  if [ "$e2e_lab_is_up" = 1 ]; then
    lab down >/dev/null 2>"$e2e_work/down.log" || {
      echo "FAIL: lab.sh down: $(tail -n 5 "$e2e_work/down.log")" >&2
      [ "$rc" != 0 ] || rc=1
    }
  fi
  rm -rf "$e2e_work"
  e2e_say "took $(e2e_since "$e2e_started") s"
  exit "$rc"
}

e2e_lab_up() {
  local t0
  t0=$(e2e_now)
  e2e_lab_is_up=1
  lab up >/dev/null 2>"$e2e_work/up.log" || {
    tail -n 20 "$e2e_work/up.log" >&2
    e2e_die "the lab did not come up"
  }
  # The facts the scripts use (not the passwords).
  local key value
  while IFS='=' read -r key value; do
    case $key in
      QB_RIG_DIR | QB_RIG_SERVER_ADDR | QB_RIG_TUNNEL_GATEWAY | QB_RIG_ECHO_ADDR | QB_RIG_CLIENT_ADDR)
        printf -v "$key" '%s' "$value"
        ;;
    esac
  done < <(lab env)
  # The lab's client host already leads the service's own server names to the
  # lab's server, so name endpoints work as in the field.
  e2e_say "lab up in $(e2e_since "$t0") s: $QB_RIG_DIR"
}

e2e_die() {
  echo "FAIL: $*" >&2
  exit 1
}

e2e_fail() {
  echo "FAIL: $*" >&2
  e2e_failures=$((e2e_failures + 1))
}

e2e_finish() {
  if [ "$e2e_failures" = 0 ]; then
    e2e_say "passed"
    exit 0
  fi
  e2e_say "$e2e_failures failure(s)"
  exit 1
}

# Lines the helper logged since its last start.
e2e_helper_log_since_start() { tail -c "+$((e2e_helper_log_from + 1))" "$e2e_helper_log" 2>/dev/null; }

# Whether the helper logged a line holding TEXT since its last start. Not
# "tail | grep -q" under pipefail: grep stops at the first match, and a log
# longer than a pipe's buffer then ends tail with SIGPIPE and fails the test.
e2e_log_has() { grep -qF -- "$1" < <(e2e_helper_log_since_start); }

# Waits at most SECONDS until the helper logged a line holding TEXT since its
# last start.
e2e_wait_log() {
  local text=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    e2e_log_has "$text" && return 0
    sleep 0.1
  done
  return 1
}

# Starts the helper and waits for its warm-up (the VPN client started and the
# adapter's MAC set), after which the host stays as it is until a connect.
# With --listening it returns once the helper listens: its crash recovery is
# done then, the warm-up (the VPN client and its adapter) still runs.
e2e_helper_start() {
  local listening=${1:-}
  touch "$e2e_helper_log"
  e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
  # QB_E2E_CONFINED=1: the helper runs confined as its systemd unit confines it.
  local confined=()
  [ "${QB_E2E_CONFINED:-0}" != 1 ] || confined=("QB_CONFINED_HELPER=$build/helper/quillbarrow-helper")
  # shellcheck disable=SC2034 # the scripts read it
  helper_pid=$(QB_RIG_HELPER=${confined:+$e2e_checkout/packaging/tests/confined-helper.sh} \
    lab helper-start --log "$e2e_helper_log" "${confined[@]}" "${e2e_helper_env[@]}" 2>>"$e2e_work/lab.log") ||
    e2e_die "the helper did not start: $(tail -n 3 "$e2e_work/lab.log")"
  [ "$listening" != --listening ] || return 0
  e2e_wait_log "vpnclient ready in " $((60 * e2e_scale)) ||
    e2e_die "the helper's warm-up did not start the VPN client$(e2e_warm_up_failure)"
  e2e_wait_log "virtual adapter MAC" $((30 * e2e_scale)) || e2e_say "(no adapter MAC line after the warm-up)"
  e2e_prime_adapter
}

# Why the warm-up ended without the VPN client, when the helper said so.
e2e_warm_up_failure() {
  local line
  line=$(grep -F "vpnclient warm-up failed" < <(e2e_helper_log_since_start) | tail -n 1) || true
  [ -z "$line" ] || printf ': %s' "$line"
}

# The kernel gives a link its default queueing discipline the first time it
# goes up and keeps it when the link goes down: a VPN client adapter that
# never carried a session shows "qdisc noop", one that did "pfifo_fast". Up
# and down once before the saved state, as a first session would, so that
# the comparison sees what the helper leaves, not this.
e2e_prime_adapter() {
  in_client sh -c 'ip link show dev vpn_vpn 2>/dev/null | grep -q " qdisc noop " || exit 0
    ip link set dev vpn_vpn up && ip link set dev vpn_vpn down'
}

# The client host's state, byte for byte: what a session changes and must
# give back.
e2e_snapshot() {
  # While other namespaces of the machine are made or removed, `ip` can fail
  # to name a link's peer namespace ("Peer netns reference is invalid"), for
  # a second or more: that line says nothing about the client host and is
  # left out. A look with any other error is taken again; errors that stay
  # are kept in the snapshot, so they still fail the comparison.
  local try
  for try in 1 2 3 4 5; do
    in_client bash -c '
      echo "== ip route"; ip route
      echo "== ip rule"; ip rule
      echo "== ip -6 rule"; ip -6 rule
      # The tables the rules of the helper look up: a table once made stays
      # (empty), so they are picked out of all, not listed by number.
      echo "== helper tables"
      { ip route show table all; ip -6 route show table all; } | grep -E "table 281[0-9]{2}( |$)" || true
      echo "== ip addr"; ip addr
      echo "== ip -6 route"; ip -6 route
      echo "== nft list ruleset"; nft list ruleset
      echo "== /etc/resolv.conf"; cat /etc/resolv.conf' >"$1" 2>"$1.err"
    grep -vxF 'Error: Peer netns reference is invalid.' "$1.err" >"$1.err2" || true
    mv "$1.err2" "$1.err"
    [ -s "$1.err" ] || break
    sleep 0.2
  done
  cat "$1.err" >>"$1"
  rm -f "$1.err"
}

# Compares two snapshots; a difference is a failure, shown as a diff.
e2e_same() {
  local before=$1 after=$2 what=$3
  if cmp -s "$before" "$after"; then
    return 0
  fi
  e2e_fail "the client host changed $what:"
  diff -u "$before" "$after" | sed 's/^/    /' >&2
  return 1
}

# The helper's open descriptors (its /proc/PID/fd inside the client host).
e2e_helper_fds() { in_client sh -c 'ls "/proc/$1/fd" | wc -l' fds "$1"; }
# Its resident memory in kB.
e2e_helper_rss() { in_client awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The client host's processes other than the lab's own (its first process
# and the sleeps it waits on), as "command" lines, sorted.
e2e_processes() {
  in_client ps -eo pid=,ppid=,args= | awk '$1 != 1 && !($2 == 1 && $3 == "sleep") && $3 != "ps" { $1 = ""; $2 = ""; print }' |
    sed 's/^ *//' | sort
}

# qbctl wait STATE within SECONDS, as root; its status line on success.
e2e_wait_state() {
  qb wait "$1" "$2"
}

# One connect/disconnect cycle as the unprivileged user, then the host
# compared with the snapshot BEFORE and the processes with PROCS. Prints what
# went wrong and fails then (after a disconnect, so the next cycle starts
# clean).
e2e_cycle() {
  local before=$1 procs_before=$2 procs
  if ! qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null; then
    echo "the connect was refused"
    return 1
  fi
  if ! qb wait connected 90 >/dev/null; then
    echo "no connected state: $(qb status)"
    qbu disconnect >/dev/null 2>&1
    return 1
  fi
  qbu disconnect >/dev/null || {
    echo "the disconnect was refused"
    return 1
  }
  qb wait disconnected 60 >/dev/null || {
    echo "no disconnected state: $(qb status)"
    return 1
  }
  e2e_snapshot "$e2e_work/cycle"
  if ! cmp -s "$before" "$e2e_work/cycle"; then
    echo "the client host changed:"
    diff -u "$before" "$e2e_work/cycle" | sed 's/^/    /'
    return 1
  fi
  procs=$(e2e_processes)
  if [ "$procs" != "$procs_before" ]; then
    echo "processes differ:"
    diff <(echo "$procs_before") <(echo "$procs") | sed 's/^/    /'
    return 1
  fi
}

# The helper's descriptor count once it is idle: the least of a few looks
# (a look may meet a command's pipes that are about to close).
e2e_idle_fds() {
  local pid=$1 n least="" i
  for i in 1 2 3 4 5; do
    n=$(e2e_helper_fds "$pid") || return 1
    if [ -z "$least" ] || [ "$n" -lt "$least" ]; then least=$n; fi
    sleep 0.2
  done
  echo "$least"
}

# ---- packet counters, facts and unprivileged peers ---------------------------
# (used by the leak, hostile-client and connect-time scripts)

# One fact of the lab (lab.env), e.g. e2e_lab_fact QB_RIG_LAN_ADDR.
e2e_lab_fact() { lab env | sed -n "s/^$1=//p"; }

# Named packet counters in a lab host: e2e_counters_load HOST RULES loads the
# table "inet qbprobe" there with a prerouting chain (priority -300, before
# anything of the host decides) whose rules are RULES, one a line, each
# ending in "counter name NAME accept"; the counter NAMEs are declared from
# them.
e2e_counters_load() {
  local host=$1 rules=$2 names
  names=$(grep -o 'counter name [a-z_0-9]*' <<<"$rules" | awk '{ print $3 }' | sort -u)
  {
    echo "table inet qbprobe"
    echo "delete table inet qbprobe"
    echo "table inet qbprobe {"
    for n in $names; do echo "  counter $n { }"; done
    echo "  chain pre {"
    echo "    type filter hook prerouting priority -300; policy accept;"
    sed 's/^ */    /' <<<"$rules"
    echo "  }"
    echo "}"
  } | lab exec "$host" nft -f - || e2e_die "packet counters in $host: nft failed"
}

# Probes told apart from the system's own flows by their source ports take
# them below the ephemeral range, 20400 to 20699: no connect() or bind() to
# port 0 of the VPN client or any other program picks one, so none is counted
# as a probe, nor holds a probe's address and port (a probe's connect() then
# fails before its SYN). Dies when a host's range reaches down to them.
e2e_probe_ports_clear() {
  local host low
  for host in "$@"; do
    low=$(lab exec "$host" cat /proc/sys/net/ipv4/ip_local_port_range | awk '{ print $1 }')
    [ "${low:-0}" -gt 20699 ] || e2e_die "$host's ephemeral ports start at ${low:-?}, among the probes' own"
  done
}

# The counters of a host as "NAME=PACKETS" lines; with --reset they start
# again from 0 after the reading.
e2e_counters() {
  local host=$1 verb=list
  [ "${2:-}" = --reset ] && verb=reset
  lab exec "$host" nft -j "$verb" counters table inet qbprobe |
    jq -r '.nftables[] | select(.counter) | .counter | "\(.name)=\(.packets)"'
}

# Runs CMD in the client host as UID (no groups), with the helper's socket
# reachable; standard input and output are the caller's.
e2e_as_uid() {
  local uid=$1
  shift
  in_client setpriv "--reuid=$uid" "--regid=$uid" --clear-groups -- "$@"
}

# e2e_pid_under PID NAME: the pid of the process called NAME under PID (a
# background job running it through lab.sh), searched depth first.
e2e_pid_under() {
  local pid=$1 name=$2 child
  for child in $(pgrep -P "$pid"); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "$name" ]; then
      echo "$child"
      return 0
    fi
    e2e_pid_under "$child" "$name" && return 0
  done
  return 1
}
