#!/usr/bin/env bash
# The network-namespace lab: a client host, a SoftEther VPN server host and an
# "internet" host, each in its own PID, network and mount namespaces, with
# veth links only between them. See README.md beside this file.
#
#   lab.sh up                 make a lab; prints its run directory
#   lab.sh down               remove it (always safe; also half-made labs)
#   lab.sh exec HOST CMD...   run CMD inside a host (client, server, internet, dhcp, lan)
#   lab.sh env                the lab's facts as shell assignments
#   lab.sh status             hosts, processes and links
#   lab.sh client-start|client-stop   the lab VPN client service
#   lab.sh dhcp-up|dhcp-down  busybox udhcpd behind a veth "vpn_vpn" in the client
#   lab.sh lan-up|lan-down    a host on a second, private link of the client (192.168.77.0/24)
#   lab.sh offlink            the server off the client's link, behind a host "router"
#   lab.sh nat-dhcp-off|nat-dhcp-on   the server's SecureNAT DHCP (tunnel leases)
#   lab.sh server-kill|server-start   the VPN server killed (settings flushed first) and started again
#   lab.sh server-mute|server-unmute  the server host drops (or takes again) what the client link sends it
#   lab.sh helper-start [--log FILE] [NAME=VALUE...]   the helper service in the client host; prints its pid
#   lab.sh helper-stop|helper-kill|helper-pid          SIGTERM (prints the exit status), SIGKILL, its pid
#   lab.sh qbctl [--user USER] ARGS...                 qbctl in the client host, as root or USER
#   lab.sh quillbarrow [--user USER] ARGS...           the CLI in the client host, with the lab's account service
#   lab.sh account-start|account-stop                  the account service stand-in on the internet host
#   lab.sh speed-start|speed-stop                      the speed test point (nginx) on the internet host
#
# Which lab: $QB_RIG_DIR (its run directory), else the path recorded in the
# file $QB_RIG_RECORD (written by "up"). "up" keeps $QB_RIG_BUILD, a build
# folder whose test binaries run inside the hosts, visible there like the
# checkout, also when it lies under /tmp (each host has a /tmp of its own).
set -euo pipefail

rig_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
build_dir=""
if [ -n "${QB_RIG_BUILD:-}" ]; then
  build_dir=$(cd "$QB_RIG_BUILD" && pwd -P) || {
    echo "lab: no build folder $QB_RIG_BUILD" >&2
    exit 1
  }
fi
lab_sh=$rig_src/lab.sh

# Addresses: documentation ranges outside, benchmarking range in the tunnel.
readonly client_addr=192.0.2.2 server_addr=192.0.2.1
readonly server_up_addr=198.51.100.1 internet_addr=198.51.100.2
readonly echo_addr=203.0.113.10 account_addr=203.0.113.20
readonly server_port=443 echo_tcp_port=7 echo_tls_port=443
readonly server_name=vpn.quillbarrow.test echo_name=echo.quillbarrow.test
readonly account_name=account.quillbarrow.test account_port=443
# The speed test point: the node point's port and the LibreSpeed-style one.
readonly speed_addr=203.0.113.60 speed_name=speed.quillbarrow.test
readonly speed_node_port=9443 speed_ls_port=8443
# The client's built-in servers' host names (its build settings), one line.
readonly builtin_server_names="buc-1.quillbarrow.net buc-1.qbrw.net buc-2.quillbarrow.net buc-2.qbrw.net ro-2.quillbarrow.net ro-2.qbrw.net"
# Where the client host keeps the test CA for the command-line client (its
# /etc is private to the host and readable by every user there).
readonly client_ca=/etc/quillbarrow-lab/ca.pem
readonly hub=Quillbarrow user=rigtest
readonly tunnel_gateway=198.18.0.1
# The client's local network (lan-up): a private range, as a home network is.
readonly lan_addr=192.168.77.1 client_lan_addr=192.168.77.2
# The client's link when the server is off it (offlink): a carrier-grade NAT
# range, neither the server's nor one the kill switch lets through.
readonly offlink_client_addr=100.64.0.2 offlink_gateway=100.64.0.1 offlink_router_addr=192.0.2.254
readonly sdir=/usr/libexec/softether

# Bounded waits, in tenths of a second, for a quiet machine and a plain
# build; those for slow starts grow with the build and the machine's load.
# shellcheck source=tests/rig/wait-scale.sh
. "$rig_src/wait-scale.sh"
wait_scale=$(qb_wait_scale "$build_dir")
readonly wait_scale
readonly wait_host=$((150 * wait_scale)) wait_port=$((200 * wait_scale)) wait_stop=100

# The lab's own messages go to the caller's standard error through fd 19,
# also from inside a command whose output is redirected. Every process the
# lab leaves running gets "19>&-": a test runner waits until no process holds
# its pipes.
exec 19>&2
t_start=$EPOCHREALTIME
log() {
  local us=$((${EPOCHREALTIME/./} - ${t_start/./}))
  printf 'lab: [%d.%02d s] %s\n' $((us / 1000000)) $((us % 1000000 / 10000)) "$*" >&19
}
die() {
  echo "lab: error: $*" >&19
  exit 1
}

# ---- the lab's state ------------------------------------------------------

lab_dir() {
  if [ -n "${QB_RIG_DIR:-}" ]; then
    echo "$QB_RIG_DIR"
  elif [ -n "${QB_RIG_RECORD:-}" ] && [ -s "$QB_RIG_RECORD" ]; then
    cat "$QB_RIG_RECORD"
  else
    return 1
  fi
}

need_lab() {
  run=$(lab_dir) || die "no lab: set QB_RIG_DIR or QB_RIG_RECORD (run lab.sh up first)"
  [ -f "$run/lab.env" ] || die "no lab at $run"
}

# The start time of a process (field 22 of its stat), to tell it from a later
# process that got the same number.
start_time() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

# Whether PID is still the process that started at START and has not ended
# (a zombie waiting for the machine's init to reap it has ended).
running_as() {
  local want=$2 stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  set -- $stat
  [ "$1" != Z ] && [ "${20}" = "$want" ]
}

# The outer pid of a host's first process, only while it is still that process.
host_pid() {
  local f=$run/hosts/$1/pid pid st
  [ -f "$f" ] || return 1
  read -r pid st <"$f"
  running_as "$pid" "$st" || return 1
  echo "$pid"
}

in_host() {
  local host=$1 pid st
  shift
  # Read here rather than through host_pid: no subshell per command.
  [ -f "$run/hosts/$host/pid" ] || die "host $host is not running"
  read -r pid st <"$run/hosts/$host/pid"
  running_as "$pid" "$st" || die "host $host is not running"
  nsenter -t "$pid" -p -m -n -- "$@" 19>&-
}

# Wait until CMD succeeds, polling every tenth of a second, at most N tenths.
poll() {
  local n=$1 what=$2
  shift 2
  local i
  for ((i = 0; i < n; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  die "timed out after $((n / 10)) s waiting for $what"
}

# 24 characters from the kernel's random source ($SRANDOM: getrandom).
secret() {
  local a=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 out="" i
  for ((i = 0; i < 24; i++)); do out+=${a:SRANDOM % 62:1}; done
  echo "$out"
}

# ---- hosts and links ------------------------------------------------------

# Starts a host's first process in new PID, network, mount and UTS
# namespaces; the host reports ready once its files are private.
spawn_host() {
  local host=$1 hdir=$run/hosts/$1
  local tm
  mkdir -p "$hdir/layers"
  read -r tm </proc/sys/kernel/threads-max
  echo "$tm" >"$hdir/threads-max"
  # Nothing answers on 127.0.0.1:53, so a name look-up fails at once instead
  # of waiting for a server that is not there (vpnserver stop waits for its
  # cloud threads' look-ups).
  [ -f "$hdir/resolv.conf" ] || printf "nameserver 127.0.0.1\n" >"$hdir/resolv.conf"
  # The client host knows the account stand-in by name, and the built-in
  # servers' names lead to the lab's server, so that what the client names
  # and times is the server it uses; every other name still fails at once.
  [ "$host" != client ] || [ -f "$hdir/hosts" ] ||
    printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n%s %s\n%s %s\n' "$account_addr" "$account_name" \
      "$speed_addr" "$speed_name" "$server_addr" "$builtin_server_names" >"$hdir/hosts"
  log "host $host"
  setsid unshare --pid --fork --kill-child=KILL --mount-proc --net --mount --uts --propagation private \
    -- "$rig_src/host-init.sh" "$run" "$host" "$build_dir" \
    </dev/null >>"$hdir/init.log" 2>&1 19>&- &
  local upid=$! st
  read -r st <"/proc/$upid/stat" || true
  st=${st##*) }
  # shellcheck disable=SC2086
  set -- $st
  echo "$upid ${20:-0}" >"$hdir/unshare.pid"
}

# Records the outer pid of the host's first process (unshare's child).
collect_host() {
  local host=$1 hdir=$run/hosts/$1 outer st pid="" i
  read -r outer st <"$hdir/unshare.pid"
  for ((i = 0; i < wait_host; i++)); do
    pid=""
    read -r pid _ 2>/dev/null <"/proc/$outer/task/$outer/children" || true
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || die "host $host did not start: $(cat "$hdir/init.log")"
  echo "$pid $(start_time "$pid")" >"$hdir/pid"
}

wait_host_ready() {
  local host=$1 i
  for ((i = 0; i < wait_host; i++)); do
    [ -f "$run/hosts/$host/ready" ] && return 0
    sleep 0.1
  done
  die "host $host not ready after $((wait_host / 10)) s: $(tail -n 5 "$run/hosts/$host/init.log" 2>/dev/null)"
}

# Network setup of one host: "ip" commands (one a line, without the leading
# "ip") read from standard input, run with only the host's network namespace
# entered, so that "netns PID" in a veth command names another host's first
# process by the machine's numbering: a veth pair is made inside one host with
# its peer placed straight into the other, and no link ever appears in the
# machine's own namespace. "FORWARD=1" as the first argument also turns on
# IPv4 forwarding (a per-namespace setting).
net() {
  local host=$1 forward=${2:-} cmds pid st
  cmds=$(cat)
  log "net $host: $(tr '\n' ';' <<<"$cmds")"
  read -r pid st <"$run/hosts/$host/pid"
  running_as "$pid" "$st" || die "host $host is not running"
  nsenter -t "$pid" -n -- bash -c '
    [ "$1" != FORWARD=1 ] || echo 1 >/proc/sys/net/ipv4/ip_forward || exit 1
    exec ip -batch -' net "$forward" <<<"$cmds" 19>&- || die "network setup of $host failed"
}

# The first process of HOST, by the machine's numbering.
pid_of() {
  local pid st
  read -r pid st <"$run/hosts/$1/pid"
  echo "$pid"
}

# ---- test PKI -------------------------------------------------------------

make_pki() {
  local p=$run/pki
  mkdir -p "$p"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
    -subj "/CN=Quillbarrow lab CA $prefix" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$p/ca.key" -out "$p/ca.pem" 2>"$p/openssl.log" &
  local ca_job=$!
  # One key for both test servers: only their names matter here.
  openssl genrsa -out "$p/leaf.key" 2048 2>>"$p/openssl.log" || return 1
  wait "$ca_job" || return 1
  leaf "$server_name" "IP:$server_addr" || return 1
  leaf "$echo_name" "IP:$echo_addr" || return 1
  leaf "$account_name" "IP:$account_addr" || return 1
  # The speed point also answers under the servers' names: a node point is
  # dialled at an address of its own but checked against its server's name.
  local names="" n
  for n in $server_name $builtin_server_names; do names+="DNS:$n,"; done
  leaf "$speed_name" "${names}IP:$speed_addr" || return 1
  rm -f "$p/ca.srl"
}

leaf() {
  local name=$1 extra=$2 p=$run/pki
  cp "$p/leaf.key" "$p/$name.key"
  openssl req -new -key "$p/$name.key" -subj "/CN=$name" -out "$p/$name.csr" 2>>"$p/openssl.log" || return 1
  printf 'subjectAltName=DNS:%s,%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
    "$name" "$extra" >"$p/$name.ext"
  openssl x509 -req -in "$p/$name.csr" -CA "$p/ca.pem" -CAkey "$p/ca.key" -CAcreateserial \
    -days 2 -sha256 -extfile "$p/$name.ext" -out "$p/$name.pem" 2>>"$p/openssl.log" || return 1
  rm -f "$p/$name.csr" "$p/$name.ext"
}

# ---- the VPN server -------------------------------------------------------

server_vpncmd() {
  # Bounded, and with no input: a vpncmd that prompts ends instead of
  # waiting.
  in_host server timeout 30 env -C "$run/server" "$sdir/vpncmd/vpncmd" localhost:5555 /SERVER "$@" </dev/null
}

# Waits inside HOST until every given TCP port listens (one nsenter, polling
# every tenth of a second).
wait_listen() {
  local host=$1
  shift
  in_host "$host" bash -c '
    n=$1; shift
    for ((i = 0; i < n; i++)); do
      ok=1
      for p in "$@"; do
        ss -Hltn "sport = :$p" | grep -q LISTEN || { ok=0; break; }
      done
      [ "$ok" = 1 ] && exit 0
      sleep 0.1
    done
    exit 1' wait "$wait_port" "$@" || die "timed out after $((wait_port / 10)) s waiting for $host to listen on $*"
}

launch_server() {
  log "vpnserver start"
  in_host server timeout 30 "$sdir/vpnserver/vpnserver" start >"$run/server/start.log" 2>&1 ||
    die "vpnserver did not start: $(cat "$run/server/start.log")"
}

configure_server() {
  wait_listen server 5555 "$server_port"
  log "vpnserver configure"
  local p=$run/pki
  # One vpncmd run: a new server takes its administration password in the
  # session that sets it. The file holds the lab's passwords: owner only.
  (umask 077 && : >"$run/server/config.txt")
  cat >"$run/server/config.txt" <<EOF
ServerPasswordSet $admin_password
HubCreate $hub /PASSWORD:$admin_password
ServerCertSet /LOADCERT:$p/$server_name.pem /LOADKEY:$p/$server_name.key
Hub $hub
UserCreate $user /GROUP:none /REALNAME:none /NOTE:none
UserPasswordSet $user /PASSWORD:$user_password
SecureNatHostSet /MAC:none /IP:$tunnel_gateway /MASK:255.255.0.0
DhcpSet /START:198.18.0.10 /END:198.18.0.200 /MASK:255.255.0.0 /EXPIRE:7200 /GW:$tunnel_gateway /DNS:$tunnel_gateway /DNS2:none /DOMAIN:none /LOG:yes
SecureNatEnable
EOF
  server_vpncmd "/IN:$run/server/config.txt" >"$run/server/config.log" 2>&1 ||
    die "vpnserver configuration failed (exit $?): $(tail -20 "$run/server/config.log")"
  # A script run reports only its last command's code.
  ! grep -q 'Error occurred' "$run/server/config.log" ||
    die "vpnserver configuration failed: $(grep -B3 -A1 'Error occurred' "$run/server/config.log")"
}

# Turns the virtual DHCP server of the hub's SecureNAT off or on: with it off
# a tunnel comes up but gets no lease. The administration password goes to
# vpncmd's prompt, not onto a command line.
nat_dhcp() {
  local cmd=$1 pass
  pass=$(. "$run/lab.env" && printf '%s' "$QB_RIG_ADMIN_PASSWORD")
  log "vpnserver $cmd"
  printf '%s\n' "$pass" |
    in_host server timeout 30 env -C "$run/server" "$sdir/vpncmd/vpncmd" localhost:5555 /SERVER "/HUB:$hub" \
      /CMD "$cmd" >"$run/server/$cmd.log" 2>&1 ||
    die "vpnserver $cmd failed: $(tail -5 "$run/server/$cmd.log")"
}

# Ends the server at once, as a crash would, after it wrote its settings to
# disk (it saves them only now and then), so that a start brings it back as
# it was.
kill_server() {
  local pass
  pass=$(. "$run/lab.env" && printf '%s' "$QB_RIG_ADMIN_PASSWORD")
  printf '%s\n' "$pass" |
    in_host server timeout 30 env -C "$run/server" "$sdir/vpncmd/vpncmd" localhost:5555 /SERVER /CMD Flush \
      >"$run/server/flush.log" 2>&1 || die "vpnserver flush failed: $(tail -5 "$run/server/flush.log")"
  log "vpnserver kill"
  in_host server pkill -KILL -f "^$sdir/vpnserver/vpnserver" || true
  local i
  for i in $(seq 50); do
    in_host server pgrep -f "^$sdir/vpnserver/vpnserver" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  die "vpnserver still runs after SIGKILL"
}

restart_server() {
  launch_server
  wait_listen server "$server_port"
}

# A server that does not answer: the server host drops every packet that
# reaches its own address on the client's link, so a VPN client's dial waits
# out its own limits instead of being refused at once (a killed server
# answers with resets). Forwarding through the server is not touched.
readonly mute_table=qbrig_mute
mute_server() {
  log "server mute"
  in_host server nft -f - <<EOF || die "server-mute: nft failed"
table inet $mute_table
delete table inet $mute_table
table inet $mute_table {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "eth0" ip daddr $server_addr drop
  }
}
EOF
}

unmute_server() {
  log "server unmute"
  in_host server nft delete table inet "$mute_table" 2>/dev/null || true
}

stop_server() {
  host_pid server >/dev/null || return 0
  in_host server pgrep -f "^$sdir/vpnserver/vpnserver execsvc" >/dev/null 2>&1 || return 0
  log "vpnserver stop"
  in_host server timeout 20 "$sdir/vpnserver/vpnserver" stop >/dev/null 2>&1 ||
    log "vpnserver stop failed; the host's end will end it"
}

# ---- the lab client directory ---------------------------------------------

# The markers of the service's client build that the lab honours (see the
# table in README.md). A marker left out makes the helper take its path for a
# build without that feature.
readonly client_markers=(QUILLBARROW_SERVER_NAME_V1)
readonly vpncmd_markers=(QUILLBARROW_RPC_PASSWORD_FILE_V1 QUILLBARROW_SERVER_NAME_V1)

make_client_dir() {
  local d=$run/vpnclient m
  log "lab client directory $d"
  cp "$sdir/vpnclient/vpnclient" "$d/vpnclient"
  for m in "${client_markers[@]}"; do printf '\0%s\0' "$m" >>"$d/vpnclient"; done
  ln -s /usr/share/softether-common/hamcore.se2 "$d/hamcore.se2"
  {
    cat "$rig_src/vpncmd-layer.sh"
    printf '# Client build features this lab honours:'
    for m in "${vpncmd_markers[@]}"; do printf ' %s' "$m"; done
    printf '\n'
  } >"$d/vpncmd"
  chmod 755 "$d/vpncmd"
  # The layer's way of handing vpncmd its management password (see the layer).
  cc -O2 -Wall -shared -fPIC -o "$d/vpncmd-password.so" "$rig_src/vpncmd-password.c" -ldl \
    2>"$run/vpncmd-password.log" || die "building vpncmd-password.so failed: $(cat "$run/vpncmd-password.log")"
  cp "$run/pki/ca.pem" "$d/ca/quillbarrow-lab-ca.pem"
}

# Inside the client host the client's fixed folders are the lab client
# directory, so vpn_client.config, lang.config and client_log/ land beside
# the programs.
client_binds() {
  local d=$run/vpnclient
  mkdir -p "$d/ca" "$d/run"
  {
    echo "$d /var/lib/softether"
    echo "$d /var/log/softether"
    echo "$d/run /run/softether"
  } >"$run/hosts/client/binds"
}

client_running() { in_host client pgrep -f "^$run/vpnclient/vpnclient execsvc" >/dev/null 2>&1; }

client_start() {
  log "vpnclient start"
  in_host client timeout 30 env -C "$run/vpnclient" "$run/vpnclient/vpnclient" start >/dev/null ||
    die "vpnclient did not start"
  wait_listen client 9931
}

client_stop() {
  host_pid client >/dev/null || return 0
  client_running || return 0
  log "vpnclient stop"
  in_host client timeout 20 env -C "$run/vpnclient" "$run/vpnclient/vpnclient" stop >/dev/null 2>&1 ||
    log "vpnclient stop failed; the host's end will end it"
}

# ---- internet services ----------------------------------------------------

start_echo() {
  log "echo services on $echo_addr: tcp $echo_tcp_port, tls $echo_tls_port"
  local p=$run/pki
  # Started in the background inside the host: the host's first process
  # adopts them, and they end with the host.
  in_host internet sh -c '"$@" </dev/null >/dev/null 2>&1 &' echo \
    socat -lf "$run/hosts/internet/echo-tcp.log" \
    "TCP-LISTEN:$echo_tcp_port,bind=$echo_addr,reuseaddr,fork" EXEC:cat
  in_host internet sh -c '"$@" </dev/null >/dev/null 2>&1 &' echo \
    socat -lf "$run/hosts/internet/echo-tls.log" \
    "OPENSSL-LISTEN:$echo_tls_port,bind=$echo_addr,reuseaddr,fork,cert=$p/$echo_name.pem,key=$p/$echo_name.key,verify=0" \
    EXEC:cat
}

# ---- the account service stand-in -----------------------------------------

# The one account is the hub's user with the same password, so a connect signs
# in to the account service and to the VPN server with one pair. The server
# list names the lab's VPN server as buc-1 under buc-1's own label, since the
# client names a listed built-in id by its built-in record. Owner only: the
# file holds the password.
write_account_config() {
  local d=$run/account p=$run/pki
  mkdir -p "$d"
  (umask 077 && : >"$d/config.json")
  cat >"$d/config.json" <<EOF
{
  "address": "$account_addr", "port": $account_port,
  "cert": "$p/$account_name.pem", "key": "$p/$account_name.key",
  "account": {
    "user": "$user", "password": "$user_password",
    "status": "Active", "expiration": "Dec 31 2030", "sessions": 0,
    "support_upload": {"v": 1, "max_bytes": 8388608, "note_max": 1000, "terms": "lab-1"}
  },
  "servers": {
    "rev": "lab-1",
    "servers": [{
      "id": "buc-1", "label": "Romania 1", "ip": "$server_addr", "tlsName": "$server_name",
      "ports": [443, 992, 1194, 5555],
      "endpoints": [{"dial": "$server_addr", "tlsName": "$server_name", "kind": "directIp"}]
    }]
  }
}
EOF
}

# The command-line client in the client host trusts the test CA through a
# file every user there can read (the host's /etc is its own).
install_client_ca() {
  in_host client sh -c 'mkdir -p "${2%/*}" && cp "$1" "$2" && chmod 755 "${2%/*}" && chmod 644 "$2"' \
    ca "$run/pki/ca.pem" "$client_ca" || die "cannot install the test CA in the client host"
}

# internet_end PIDFN PID: SIGTERM to PID of the internet host, then SIGKILL
# when PIDFN still names it after 5 s.
internet_end() {
  local i
  in_host internet kill -TERM "$2" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    "$1" >/dev/null || return 0
    sleep 0.1
  done
  in_host internet kill -KILL "$2" 2>/dev/null || true
}

account_pid() {
  local pid
  [ -f "$run/account/pid" ] || return 1
  read -r pid <"$run/account/pid"
  in_host internet sh -c 'grep -qF account-stand-in "/proc/$1/cmdline" 2>/dev/null' check "$pid" || return 1
  echo "$pid"
}

account_start() {
  local pid
  if pid=$(account_pid); then
    log "account stand-in already runs (pid $pid)"
    return 0
  fi
  log "account stand-in on $account_addr:$account_port ($account_name)"
  # Detached inside the host: its first process adopts it, and it ends with
  # the host.
  in_host internet sh -c '"$@" </dev/null >>"$4/stand-in.log" 2>&1 & echo $! >"$4/pid"' start \
    /usr/bin/python3 "$rig_src/account-stand-in.py" "$run/account/config.json" "$run/account"
  in_host internet bash -c '
    for ((i = 0; i < $1; i++)); do
      ss -Hltn src "$2" | grep -q LISTEN && exit 0
      sleep 0.1
    done
    exit 1' wait "$wait_port" "$account_addr:$account_port" ||
    die "the account stand-in did not listen: $(tail -n 5 "$run/account/stand-in.log" 2>/dev/null)"
}

account_stop() {
  local pid
  pid=$(account_pid) || {
    rm -f "$run/account/pid"
    return 0
  }
  log "account stand-in stop (pid $pid)"
  internet_end account_pid "$pid"
  rm -f "$run/account/pid"
}

# ---- the speed test point -----------------------------------------------

# nginx from the template the helper's speed lab fixture reads too, with the
# test CA's certificate: the node point's "/__down" (the whole blob, whatever
# is asked) and "/__up" on $speed_node_port, the LibreSpeed-style "garbage"
# and "empty" on $speed_ls_port. Its folder is $run/speed.
readonly speed_blob_bytes=25000000

speed_pid() {
  local pid
  [ -s "$run/speed/nginx.pid" ] || return 1
  read -r pid <"$run/speed/nginx.pid"
  in_host internet sh -c 'grep -qF nginx "/proc/$1/cmdline" 2>/dev/null' check "$pid" || return 1
  echo "$pid"
}

speed_start() {
  local d=$run/speed pid
  if pid=$(speed_pid); then
    log "speed point already runs (pid $pid)"
    return 0
  fi
  log "speed point on $speed_addr: node $speed_node_port, LibreSpeed $speed_ls_port ($speed_name)"
  mkdir -p "$d"
  [ -f "$d/blob" ] || truncate -s "$speed_blob_bytes" "$d/blob"
  awk -v dir="$d" -v cert="$run/pki/$speed_name.pem" -v key="$run/pki/$speed_name.key" \
    -v ls="$speed_addr:$speed_ls_port" -v node="$speed_addr:$speed_node_port" '
    /^#if / { keep = ($2 == "node-blob"); next }
    /^#end$/ { keep = 1; next }
    !keep { next }
    {
      gsub(/@DIR@/, dir); gsub(/@CERT@/, cert); gsub(/@KEY@/, key)
      gsub(/@LS_LISTEN@/, ls); gsub(/@NODE_LISTEN@/, node)
      print
    }' keep=1 "$rig_src/speed-point.nginx.conf" >"$d/nginx.conf" || die "cannot write the speed point's configuration"
  rm -f "$d/nginx.pid"
  # nginx detaches itself; the host's first process adopts it, and it ends
  # with the host.
  in_host internet nginx -e "$d/error.log" -c "$d/nginx.conf" </dev/null >>"$d/start.log" 2>&1 ||
    die "the speed point did not start: $(tail -n 5 "$d/start.log" "$d/error.log" 2>/dev/null)"
  wait_listen internet "$speed_node_port" "$speed_ls_port"
}

speed_stop() {
  local pid
  pid=$(speed_pid) || return 0
  log "speed point stop (pid $pid)"
  internet_end speed_pid "$pid"
  # Its workers end with the master; wait until the ports are free, so that a
  # test sees the point gone once the verb returns.
  in_host internet bash -c '
    for ((i = 0; i < 50; i++)); do
      ss -Hltn src "$1" | grep -q LISTEN || exit 0
      sleep 0.1
    done
    exit 1' wait "$speed_addr" || die "the speed point still listens"
}

# ---- DHCP behind vpn_vpn --------------------------------------------------

dhcp_up() {
  host_pid dhcp >/dev/null && die "dhcp host already up"
  client_running && die "the lab VPN client owns vpn_vpn; stop it first"
  spawn_host dhcp
  collect_host dhcp
  wait_host_ready dhcp
  net dhcp <<EOF
link add eth0 type veth peer name vpn_vpn netns $(pid_of client)
link set eth0 up
addr add $tunnel_gateway/16 dev eth0
EOF
  net client <<EOF
link set vpn_vpn up
EOF
  cat >"$run/hosts/dhcp/udhcpd.conf" <<EOF
start 198.18.0.10
end 198.18.0.200
interface eth0
lease_file $run/hosts/dhcp/udhcpd.leases
pidfile $run/hosts/dhcp/udhcpd.pid
opt subnet 255.255.0.0
opt router $tunnel_gateway
opt dns $tunnel_gateway
opt lease 7200
max_leases 191
EOF
  touch "$run/hosts/dhcp/udhcpd.leases"
  log "udhcpd on dhcp:eth0 for client:vpn_vpn"
  in_host dhcp busybox udhcpd "$run/hosts/dhcp/udhcpd.conf" >>"$run/hosts/dhcp/init.log" 2>&1
  poll "$wait_port" "udhcpd" in_host dhcp pgrep -f "^busybox udhcpd "
}

# ---- a local network beside the client -------------------------------------

# A host "lan" on a link of its own to the client host (client eth1
# 192.168.77.2/24, lan eth0 192.168.77.1/24): a neighbour on the client's
# local network that is not the VPN server, such as a home router with its
# resolver. Nothing runs there; tests count what reaches it.
lan_up() {
  host_pid lan >/dev/null && die "lan host already up"
  spawn_host lan
  collect_host lan
  wait_host_ready lan
  net lan <<EOF
link add eth0 type veth peer name eth1 netns $(pid_of client)
link set eth0 up
addr add $lan_addr/24 dev eth0
EOF
  net client <<EOF
link set eth1 up
addr add $client_lan_addr/24 dev eth1
EOF
}

# ---- the server off the client's link --------------------------------------

# On every real network the VPN server is a few routers away, not on the
# client's own link. "offlink" puts a host "router" between them: the client's
# eth0 becomes $offlink_client_addr/24 with its default route via the router
# ($offlink_gateway), which reaches the server's link as $offlink_router_addr.
# Made before the helper starts; lab.env then names the new client address
# and gateway.
offlink_up() {
  host_pid router >/dev/null && die "router host already up"
  spawn_host router
  collect_host router
  wait_host_ready router
  # The server's end of the client's link goes, and the client's end with it.
  net server <<EOF
link del eth0
EOF
  net router FORWARD=1 <<EOF
link add eth0 type veth peer name eth0 netns $(pid_of client)
link add eth1 type veth peer name eth0 netns $(pid_of server)
link set eth0 up
link set eth1 up
addr add $offlink_gateway/24 dev eth0
addr add $offlink_router_addr/24 dev eth1
route add default via $server_addr
EOF
  net client <<EOF
link set eth0 up
addr add $offlink_client_addr/24 dev eth0
route add default via $offlink_gateway
EOF
  net server <<EOF
link set eth0 up
addr add $server_addr/24 dev eth0
route add ${offlink_client_addr%.*}.0/24 via $offlink_router_addr
EOF
  sed -i -e "s|^QB_RIG_CLIENT_ADDR=.*|QB_RIG_CLIENT_ADDR=$offlink_client_addr|" \
    -e "s|^QB_RIG_GATEWAY=.*|QB_RIG_GATEWAY=$offlink_gateway|" "$run/lab.env"
}

# ---- the helper service ---------------------------------------------------

# The build folder whose programs the helper verbs run: the caller's
# $QB_RIG_BUILD, else the one given at "up".
lab_build() {
  if [ -n "$build_dir" ]; then
    echo "$build_dir"
  else
    (. "$run/lab.env" && printf '%s' "${QB_RIG_BUILD:-}")
  fi
}

# The program of the helper verbs: $QB_RIG_HELPER or $QB_RIG_QBCTL when set,
# else the build folder's own.
lab_program() {
  local var=$1 name=$2 path build
  path=${!var:-}
  if [ -z "$path" ]; then
    build=$(lab_build)
    [ -n "$build" ] || die "no $name: set $var or QB_RIG_BUILD"
    path=$build/helper/$name
  fi
  [ -x "$path" ] || die "no $name at $path"
  echo "$path"
}

# The helper's pid as the client host numbers it, while it runs.
helper_pid() {
  local d=$run/helper pid
  [ -f "$d/pid" ] && [ ! -f "$d/rc" ] || return 1
  host_pid client >/dev/null || return 1
  read -r pid <"$d/pid"
  echo "$pid"
}

# Programs the helper looks up by name. udhcpc is busybox's, as in the lab's
# own checks. The resolver tools are stood in for by ones that fail, so the
# helper writes the client host's own /etc/resolv.conf and never asks the
# machine's resolver service or network manager about the lab's links.
make_helper_bin() {
  local b=$run/helper/bin tool busybox
  mkdir -p "$b"
  busybox=$(command -v busybox) || die "busybox is not installed"
  ln -sf "$busybox" "$b/udhcpc"
  for tool in resolvectl resolvconf nmcli busctl; do
    printf '#!/bin/sh\necho "%s is not used in the lab client host" >&2\nexit 1\n' "$tool" >"$b/$tool"
    chmod 755 "$b/$tool"
  done
}

# helper-start [--log FILE] [NAME=VALUE...]: the helper service in the client
# host with the lab's client directory; extra QUILLBARROW_* or QB_* settings
# are added to (or replace) the lab's. Waits until it listens; prints its pid.
helper_start() {
  local logf=$run/helper/helper.log extra=() a
  while [ $# -gt 0 ]; do
    case $1 in
      --log)
        [ $# -ge 2 ] || die "usage: lab.sh helper-start [--log FILE] [NAME=VALUE...]"
        logf=$2
        shift 2
        ;;
      QUILLBARROW_*=* | QB_*=* | ASAN_OPTIONS=* | UBSAN_OPTIONS=* | LSAN_OPTIONS=*)
        extra+=("$1")
        shift
        ;;
      *) die "helper-start: not a setting for the helper: $1" ;;
    esac
  done
  host_pid client >/dev/null || die "host client is not running"
  local pid
  if pid=$(helper_pid); then die "a helper already runs in the client host (pid $pid)"; fi
  local prog wait_helper
  prog=$(lab_program QB_RIG_HELPER quillbarrow-helper)
  # Listening comes after its own recovery; the build it runs sets the scale.
  wait_helper=$((600 * $(qb_wait_scale "$(lab_build)")))
  mkdir -p "$run/helper"
  rm -f "$run/helper/pid" "$run/helper/rc"
  make_helper_bin
  case $logf in /*) ;; *) logf=$PWD/$logf ;; esac
  touch "$logf"
  local offset
  offset=$(stat -c %s "$logf")
  local env=(
    "PATH=$run/helper/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    "QUILLBARROW_SOFTETHER_DIR=$run/vpnclient"
    QUILLBARROW_ALLOW_ANY_HOST=1
    QUILLBARROW_MANAGEMENT_PORT=9931
    QUILLBARROW_LOG_LEVEL=info
  )
  for a in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!a:-}" ] || env+=("$a=${!a}")
  done
  env+=("${extra[@]}")
  log "helper start: $prog (log $logf)"
  # Detached: the host's first process adopts the supervisor.
  in_host client sh -c 'setsid "$@" </dev/null >/dev/null 2>&1 &' start \
    "$rig_src/helper-supervise.sh" "$run/helper" "$logf" "$prog" "${env[@]}"
  # The log tells when it listens; a socket file may be left by a killed one.
  local rc=0
  in_host client bash -c '
    rec=$1 log=$2 from=$3 n=$4
    for ((i = 0; i < n; i++)); do
      [ -f "$rec/rc" ] && exit 2
      [ -f "$rec/pid" ] && tail -c "+$from" "$log" | grep -qF "quillbarrow-helper listening on " && exit 0
      sleep 0.1
    done
    exit 1' wait "$run/helper" "$logf" $((offset + 1)) "$wait_helper" || rc=$?
  case $rc in
    0) ;;
    2) die "the helper ended with status $(cat "$run/helper/rc") before it listened: $(tail -n 20 "$logf" 2>/dev/null)" ;;
    *) die "the helper did not listen within $((wait_helper / 10)) s: $(tail -n 20 "$logf" 2>/dev/null)" ;;
  esac
  pid=$(cat "$run/helper/pid")
  log "helper listening (pid $pid in the client host)"
  echo "$pid"
}

# Waits for the supervisor's record of the helper's end, at most N tenths.
helper_wait_end() {
  local n=$1 i
  for ((i = 0; i < n; i++)); do
    [ -f "$run/helper/rc" ] && return 0
    host_pid client >/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# helper-stop: SIGTERM, wait up to 60 s (then SIGKILL), print the exit
# status. Succeeds only when the helper exited with 0.
helper_stop() {
  local pid rc
  if [ ! -f "$run/helper/rc" ]; then
    pid=$(helper_pid) || {
      log "no helper runs"
      return 0
    }
    log "helper stop (SIGTERM to $pid)"
    in_host client kill -TERM "$pid" || true
    if ! helper_wait_end 600; then
      in_host client kill -KILL "$pid" 2>/dev/null || true
      helper_wait_end 50 || true
      die "the helper did not stop within 60 s; killed"
    fi
  fi
  rc=$(cat "$run/helper/rc")
  log "helper exited with status $rc"
  rm -f "$run/helper/pid" "$run/helper/rc"
  echo "$rc"
  [ "$rc" = 0 ]
}

# helper-kill: SIGKILL, as a crash would; waits until it is gone.
helper_kill() {
  local pid
  pid=$(helper_pid) || die "no helper runs"
  log "helper kill (SIGKILL to $pid)"
  in_host client kill -KILL "$pid"
  helper_wait_end 100 || die "the helper still runs after SIGKILL"
  rm -f "$run/helper/pid" "$run/helper/rc"
}

# as_user_drop USER: for a USER (a name or a uid; none leaves them as they
# are) sets the caller's uid and gid and its drop, the command prefix that
# runs what follows as that user with no supplementary groups.
as_user_drop() {
  [ -n "$1" ] || return 0
  case $1 in
    *[!0-9]*)
      uid=$(id -u "$1") || die "no user $1"
      gid=$(id -g "$1")
      ;;
    *) uid=$1 gid=$1 ;;
  esac
  drop=(/usr/bin/setpriv "--reuid=$uid" "--regid=$gid" --clear-groups --)
}

# lab_account_login: sets the caller's qb_user and qb_pass to the lab user's
# name and password, read from the lab's environment file without putting
# them on a command line.
lab_account_login() {
  {
    read -r qb_user
    read -r qb_pass
  } < <(. "$run/lab.env" && printf '%s\n%s\n' "$QB_RIG_USER" "$QB_RIG_PASSWORD")
}

# qbctl [--user USER] ARGS...: qbctl in the client host, as root or as USER
# (a name or a uid), with the lab user's name and password unless QB_USER and
# QB_PASS are set. The password travels in the environment only, never on a
# command line; qbctl's exit code is this verb's.
verb_qbctl() {
  local as_user="" uid gid prog
  if [ "${1:-}" = --user ]; then
    [ $# -ge 2 ] || die "usage: lab.sh qbctl [--user USER] ARGS..."
    as_user=$2
    shift 2
  fi
  local cpid
  cpid=$(host_pid client) || die "host client is not running"
  prog=$(lab_program QB_RIG_QBCTL qbctl)
  local drop=()
  as_user_drop "$as_user"
  local qb_user qb_pass
  lab_account_login
  qb_user=${QB_USER-$qb_user}
  qb_pass=${QB_PASS-$qb_pass}
  (
    # Only what qbctl needs, by assignment (no command line shows it).
    local keep_socket=${QUILLBARROW_SOCKET:-} v
    local keep_asan=${ASAN_OPTIONS:-} keep_ubsan=${UBSAN_OPTIONS:-} keep_lsan=${LSAN_OPTIONS:-}
    for v in $(compgen -e); do unset "$v" 2>/dev/null || true; done
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ QB_USER=$qb_user QB_PASS=$qb_pass
    [ -z "$keep_socket" ] || export QUILLBARROW_SOCKET=$keep_socket
    [ -z "$keep_asan" ] || export ASAN_OPTIONS=$keep_asan
    [ -z "$keep_ubsan" ] || export UBSAN_OPTIONS=$keep_ubsan
    [ -z "$keep_lsan" ] || export LSAN_OPTIONS=$keep_lsan
    exec nsenter -t "$cpid" -p -m -n -- "${drop[@]}" "$prog" "$@" 19>&-
  )
}

# quillbarrow [--user USER] [--lab-account] ARGS...: the command-line client
# in the client host, as root or as USER, pointed at the lab's account
# service. Its environment holds only PATH, HOME, the account service's
# origin and CA, and what the caller set of the client's own variables;
# "--lab-account" adds the lab user's name and password (QB_USER,
# QB_PASSWORD) unless the caller set them. HOME defaults to a folder of that
# user in the client host's private /var (QB_RIG_CLI_HOME names another). Standard input is passed on; the
# exit code is the client's.
verb_quillbarrow() {
  local as_user="" lab_account=0 uid=0 gid=0 prog
  while [ $# -gt 0 ]; do
    case $1 in
      --user)
        [ $# -ge 2 ] || die "usage: lab.sh quillbarrow [--user USER] [--lab-account] ARGS..."
        as_user=$2
        shift 2
        ;;
      --lab-account)
        lab_account=1
        shift
        ;;
      *) break ;;
    esac
  done
  local cpid
  cpid=$(host_pid client) || die "host client is not running"
  prog=${QB_RIG_CLI:-}
  if [ -z "$prog" ]; then
    local b
    b=$(lab_build)
    [ -n "$b" ] || die "no quillbarrow: set QB_RIG_CLI or QB_RIG_BUILD"
    prog=$b/cli/quillbarrow
  fi
  [ -x "$prog" ] || die "no quillbarrow at $prog"
  local drop=()
  as_user_drop "$as_user"
  local home=${QB_RIG_CLI_HOME:-/var/lib/qb-lab-home/$uid}
  in_host client sh -c 'mkdir -p "$1" && chown "$2:$3" "$1" && chmod 700 "$1"' home "$home" "$uid" "$gid" ||
    die "cannot make $home in the client host"
  local qb_user="" qb_pass=""
  if [ "$lab_account" = 1 ]; then lab_account_login; fi
  (
    # Only what the client reads, by assignment (no command line shows a
    # password).
    local keep=() v
    for v in QB_USER QB_PASSWORD QB_PROXY_PASSWORD QB_ACCOUNT_ORIGIN QB_ACCOUNT_CA XDG_STATE_HOME \
      DBUS_SESSION_BUS_ADDRESS QUILLBARROW_SOCKET TERM TZ ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
      [ -z "${!v+set}" ] || keep+=("$v=${!v}")
    done
    for v in $(compgen -e); do unset "$v" 2>/dev/null || true; done
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=$home
    export QB_ACCOUNT_ORIGIN=https://$account_name QB_ACCOUNT_CA=$client_ca
    [ -z "$qb_user" ] || export QB_USER=$qb_user QB_PASSWORD=$qb_pass
    for v in "${keep[@]}"; do export "${v?}"; done
    exec nsenter -t "$cpid" -p -m -n -- "${drop[@]}" "$prog" "$@" 19>&-
  )
}

# ---- teardown -------------------------------------------------------------

# Ends hosts: killing a host's first process ends every process of the host,
# and with them its network and mount namespaces.
# Ends a host joined to the client by one veth (its eth0). The link is deleted
# first: that removes its peer in the client at once, where the namespace's
# end would remove it only when the kernel gets round to it (seconds later on
# a busy machine), and callers check at once that the peer is gone.
link_host_down() {
  local host=$1
  if host_pid "$host" >/dev/null; then in_host "$host" ip link del eth0 2>/dev/null || true; fi
  kill_hosts "$host" && rm -rf "$run/hosts/$host"
}

kill_hosts() {
  local host pid st watch=() i left
  for host in "$@"; do
    for f in pid unshare.pid; do
      [ -f "$run/hosts/$host/$f" ] || continue
      read -r pid st <"$run/hosts/$host/$f"
      running_as "$pid" "$st" || continue
      watch+=("$pid:$st:$host")
      # unshare runs with --kill-child: ending it also ends a host whose
      # first process was never recorded.
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  for ((i = 0; i < wait_stop; i++)); do
    left=()
    for w in "${watch[@]}"; do
      IFS=: read -r pid st host <<<"$w"
      running_as "$pid" "$st" && left+=("$w")
    done
    [ "${#left[@]}" = 0 ] && return 0
    watch=("${left[@]}")
    sleep 0.1
  done
  log "hosts did not end: ${watch[*]}"
  return 1
}

# A killed "up" leaves its children outside the hosts (an openssl still
# writing a key into the run directory, say); they name the lab on their
# command line. End them so that nothing of the lab outlives its "down".
end_lab_orphans() {
  local name=${run##*/} pid i pids
  for ((i = 0; i < 30; i++)); do
    pids=()
    while read -r pid; do
      [ -n "$pid" ] && [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] && pids+=("$pid")
    done < <(pgrep -f -- "$name" || true)
    [ "${#pids[@]}" = 0 ] && return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.1
  done
  log "processes naming the lab did not end: ${pids[*]}"
}

teardown() {
  local host ok=0
  log "down $run"
  # Stop the SoftEther programs with their own stop command, both at once.
  local jobs=()
  client_stop &
  jobs+=($!)
  stop_server &
  jobs+=($!)
  wait "${jobs[@]}" || true
  kill_hosts dhcp lan router internet client server || ok=1
  # The guard watching the owner.
  if [ -f "$run/guard.pid" ]; then
    local gpid gst
    read -r gpid gst <"$run/guard.pid"
    if [ "$gpid" != "$$" ] && [ "$(start_time "$gpid" 2>/dev/null)" = "$gst" ]; then
      kill "$gpid" 2>/dev/null || true
    fi
  fi
  end_lab_orphans
  [ "$ok" = 0 ] || die "some hosts did not end; kept $run"
  rm -rf --one-file-system "$run"
  if [ -n "${QB_RIG_RECORD:-}" ] && [ "$(cat "$QB_RIG_RECORD" 2>/dev/null)" = "$run" ]; then
    rm -f "$QB_RIG_RECORD"
  fi
}

# A small process that takes the lab down when its owner (the process that
# ran "up", such as ctest) is gone, so a killed test run leaves nothing behind.
start_guard() {
  local owner=$1 ost
  ost=$(start_time "$owner") || return 0
  setsid bash -c '
    while [ "$(cut -d" " -f22 "/proc/$1/stat" 2>/dev/null)" = "$2" ] && [ -d "$3" ]; do sleep 1; done
    [ -d "$3" ] && QB_RIG_DIR=$3 QB_RIG_RECORD= exec "$4" down
  ' guard "$owner" "$ost" "$run" "$lab_sh" </dev/null >>"$run/guard.log" 2>&1 19>&- &
  echo "$! $(start_time $!)" >"$run/guard.pid"
}

# ---- verbs ----------------------------------------------------------------

write_env() {
  local e=$run/lab.env
  (
    umask 077
    {
      printf 'QB_RIG_PREFIX=%q\n' "$prefix"
      printf 'QB_RIG_DIR=%q\n' "$run"
      printf 'QB_RIG_LAB=%q\n' "$lab_sh"
      printf 'QB_RIG_CLIENT_NS=%q\n' "$prefix-client"
      printf 'QB_RIG_CLIENT_PID=%q\n' "$(host_pid client)"
      printf 'QB_RIG_SERVER_PID=%q\n' "$(host_pid server)"
      printf 'QB_RIG_INTERNET_PID=%q\n' "$(host_pid internet)"
      printf 'QB_RIG_VPNCLIENT_DIR=%q\n' "$run/vpnclient"
      printf 'QB_RIG_CLIENT_ADDR=%q\n' "$client_addr"
      printf 'QB_RIG_GATEWAY=%q\n' "$server_addr"
      printf 'QB_RIG_SERVER_ADDR=%q\n' "$server_addr"
      printf 'QB_RIG_SERVER_PORT=%q\n' "$server_port"
      printf 'QB_RIG_SERVER_NAME=%q\n' "$server_name"
      printf 'QB_RIG_HUB=%q\n' "$hub"
      printf 'QB_RIG_USER=%q\n' "$user"
      printf 'QB_RIG_PASSWORD=%q\n' "$user_password"
      printf 'QB_RIG_ADMIN_PASSWORD=%q\n' "$admin_password"
      printf 'QB_RIG_CA=%q\n' "$run/pki/ca.pem"
      printf 'QB_RIG_TUNNEL_GATEWAY=%q\n' "$tunnel_gateway"
      printf 'QB_RIG_LAN_ADDR=%q\n' "$lan_addr"
      printf 'QB_RIG_CLIENT_LAN_ADDR=%q\n' "$client_lan_addr"
      printf 'QB_RIG_ECHO_ADDR=%q\n' "$echo_addr"
      printf 'QB_RIG_ECHO_NAME=%q\n' "$echo_name"
      printf 'QB_RIG_ECHO_TCP_PORT=%q\n' "$echo_tcp_port"
      printf 'QB_RIG_ECHO_TLS_PORT=%q\n' "$echo_tls_port"
      printf 'QB_RIG_ACCOUNT_ADDR=%q\n' "$account_addr"
      printf 'QB_RIG_ACCOUNT_NAME=%q\n' "$account_name"
      printf 'QB_RIG_ACCOUNT_ORIGIN=%q\n' "https://$account_name"
      printf 'QB_RIG_ACCOUNT_CA=%q\n' "$client_ca"
      printf 'QB_RIG_ACCOUNT_DIR=%q\n' "$run/account"
      printf 'QB_RIG_SPEED_ADDR=%q\n' "$speed_addr"
      printf 'QB_RIG_SPEED_NAME=%q\n' "$speed_name"
      printf 'QB_RIG_SPEED_NODE_PORT=%q\n' "$speed_node_port"
      printf 'QB_RIG_SPEED_LS_PORT=%q\n' "$speed_ls_port"
      printf 'QB_RIG_BUILD=%q\n' "$build_dir"
    } >"$e"
  )
}

verb_up() {
  [ "$(id -u)" = 0 ] || die "the lab needs root"
  local base=${QB_RIG_BASE:-${TMPDIR:-/tmp}}
  prefix=qbrig-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
  run=$base/$prefix
  (umask 077 && mkdir -p "$run")
  run=$(cd "$run" && pwd -P)
  mkdir -p "$run/hosts"/{client,server,internet} "$run/server"
  # Recorded at once, so that "down" finds a lab that "up" left half made.
  [ -z "${QB_RIG_RECORD:-}" ] || echo "$run" >"$QB_RIG_RECORD"
  local t0=$SECONDS
  trap 'st=$?; if [ "$st" != 0 ]; then log "up failed; tearing down"; teardown || true; fi' EXIT
  trap 'exit 130' INT TERM HUP

  start_guard "${QB_RIG_OWNER:-$PPID}"
  admin_password=$(secret)
  user_password=$(secret)
  log "test CA and certificates"
  make_pki &
  local pki_job=$! h
  {
    echo "$run/server /var/lib/softether"
    echo "$run/server /var/log/softether"
  } >"$run/hosts/server/binds"
  client_binds
  for h in server client internet; do spawn_host "$h"; done
  for h in server client internet; do collect_host "$h"; done
  wait_host_ready server
  # "vpnserver start" returns once the service runs (seconds on a busy
  # machine): meanwhile the links are made.
  launch_server &
  local server_job=$!
  wait_host_ready client
  wait_host_ready internet

  net client <<EOF
link add eth0 type veth peer name eth0 netns $(pid_of server)
link set eth0 up
addr add $client_addr/24 dev eth0
route add default via $server_addr
EOF
  net server FORWARD=1 <<EOF
link add eth1 type veth peer name eth0 netns $(pid_of internet)
link set eth0 up
link set eth1 up
addr add $server_addr/24 dev eth0
addr add $server_up_addr/24 dev eth1
route add 203.0.113.0/24 via $internet_addr
EOF
  net internet <<EOF
link set eth0 up
addr add $internet_addr/24 dev eth0
addr add $echo_addr/32 dev lo
addr add $account_addr/32 dev lo
addr add $speed_addr/32 dev lo
route add default via $server_up_addr
EOF

  wait "$pki_job" || die "making the test certificates failed: $(cat "$run/pki/openssl.log")"
  make_client_dir
  install_client_ca
  start_echo
  write_account_config
  account_start
  speed_start
  wait "$server_job" || die "vpnserver did not start: $(cat "$run/server/start.log")"
  configure_server
  wait_listen internet "$echo_tcp_port" "$echo_tls_port"

  write_env
  trap - EXIT INT TERM HUP
  log "up in $((SECONDS - t0)) s: $run"
  echo "$run"
}

verb_down() {
  run=$(lab_dir) || {
    log "no lab recorded; nothing to do"
    return 0
  }
  [ -d "$run" ] || {
    log "no lab at $run; nothing to do"
    [ -z "${QB_RIG_RECORD:-}" ] || rm -f "$QB_RIG_RECORD"
    return 0
  }
  teardown
}

# What the lab holds on this machine, for the checks that it left nothing:
# its run directory, its processes (pid and start time) and namespaces.
verb_footprint() {
  run=$(lab_dir) || die "no lab: set QB_RIG_DIR or QB_RIG_RECORD"
  [ -d "$run/hosts" ] || die "no lab at $run"
  local h f pid st ns
  echo "prefix ${run##*/}"
  echo "dir $run"
  for h in "$run"/hosts/*; do
    for f in pid unshare.pid; do
      [ -f "$h/$f" ] || continue
      read -r pid st <"$h/$f"
      running_as "$pid" "$st" || continue
      echo "proc $pid $st"
      if [ "$f" = pid ]; then
        for ns in net mnt pid uts; do
          echo "ns $(readlink "/proc/$pid/ns/$ns")"
        done
      fi
    done
  done
  if [ -f "$run/guard.pid" ]; then
    read -r pid st <"$run/guard.pid"
    ! running_as "$pid" "$st" || echo "proc $pid $st"
  fi
}

verb_status() {
  need_lab
  local h pid
  for h in client server internet dhcp lan router; do
    pid=$(host_pid "$h") || {
      [ -d "$run/hosts/$h" ] && echo "$h: not running"
      continue
    }
    echo "== $h (pid $pid)"
    in_host "$h" ps -eo pid,args --no-headers | grep -v ' ps -eo' || true
    in_host "$h" ip -br addr
  done
}

main() {
  local verb=${1:-}
  [ $# -gt 0 ] && shift
  case $verb in
    up) verb_up ;;
    down) verb_down ;;
    exec)
      [ $# -ge 2 ] || die "usage: lab.sh exec HOST CMD..."
      need_lab
      local host=$1
      shift
      [ "${1:-}" = "--" ] && shift
      in_host "$host" "$@"
      ;;
    env) need_lab && cat "$run/lab.env" ;;
    status) verb_status ;;
    footprint) verb_footprint ;;
    client-start) need_lab && client_start ;;
    client-stop) need_lab && client_stop ;;
    dhcp-up) need_lab && dhcp_up ;;
    dhcp-down) need_lab && link_host_down dhcp ;;
    lan-up) need_lab && lan_up ;;
    lan-down) need_lab && link_host_down lan ;;
    offlink) need_lab && offlink_up ;;
    nat-dhcp-off) need_lab && nat_dhcp DhcpDisable ;;
    nat-dhcp-on) need_lab && nat_dhcp DhcpEnable ;;
    server-kill) need_lab && kill_server ;;
    server-start) need_lab && restart_server ;;
    server-mute) need_lab && mute_server ;;
    server-unmute) need_lab && unmute_server ;;
    helper-start) need_lab && helper_start "$@" ;;
    helper-stop) need_lab && helper_stop ;;
    helper-kill) need_lab && helper_kill ;;
    helper-pid) need_lab && helper_pid ;;
    qbctl) need_lab && verb_qbctl "$@" ;;
    quillbarrow) need_lab && verb_quillbarrow "$@" ;;
    account-start) need_lab && account_start ;;
    account-stop) need_lab && account_stop ;;
    speed-start) need_lab && speed_start ;;
    speed-stop) need_lab && speed_stop ;;
    *) die "usage: lab.sh up|down|exec HOST CMD...|env|status|client-start|client-stop|dhcp-up|dhcp-down|lan-up|lan-down|offlink|nat-dhcp-off|nat-dhcp-on|server-kill|server-start|server-mute|server-unmute|helper-start|helper-stop|helper-kill|helper-pid|qbctl|quillbarrow|account-start|account-stop|speed-start|speed-stop" ;;
  esac
}

main "$@"
