#!/usr/bin/env bash
# Connect time, a benchmark (not a test): on one lab, the time from
# "qbctl connect" to the connected status with the helper service (and of
# "quillbarrow connect" to its exit at connected), against
# the bare path without the helper (the lab VPN client driven with vpncmd:
# AccountConnect of an account made beforehand, polled until the session is
# established, then a udhcpc lease on vpn_vpn). Each path runs once
# unmeasured, then RUNS times (default 10); prints every run, the median,
# the spread (least and most) and the ratio of the medians (target: the
# helper's path at most 1.05 times the bare path). For comparison it also
# times the bare path with the account made anew in the connect's vpncmd
# run, as the helper's connect script does, and the helper's path with the
# kill switch. And the bare path once more with a management password on
# the client, as the helper sets one, given to vpncmd through the lab's
# password file: what the helper's path pays for the password (the lab's
# vpncmd reads the file and dials once with it, as the service's build
# does) and the plain bare path does not.
#
# The bare path connects the account as the helper's session has it: one
# connect through the helper first (unmeasured), whose connection setting
# the VPN client saved (its ClientOption: connections, half connection,
# the interval, the transport, UDP acceleration, compression, QoS) is what
# the bare path imports and sets, so that the ratio is the helper's own
# cost and not another setting's. Beside it the bare path with the lab's
# own fixed setting (32 connections, UDP acceleration left on), the anchor
# of the earlier figures, and the helper's ratio to it.
#
# Then the median of each step: the helper's from its debug log's connect
# timeline (start after the request and duration of each step), beside the
# bare path's (the AccountConnect command, the polls until established, the
# lease), and how long after the request the kill switch's block was in
# place.
#
#   connect_time.sh BUILD_DIR [RUNS]
#
# Both include their programs' start-up: qbctl twice (connect, then wait)
# for the helper's path, vpncmd once per command and busybox udhcpc for the
# bare one.
# shellcheck disable=SC2317 # the run functions are called through measure
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init connect-time "${1:-}"
runs=${2:-10}
e2e_lab_up

vc_dir=$(e2e_lab_fact QB_RIG_VPNCLIENT_DIR)
# Private to root and removed with the lab; the file with the password is
# shredded once read.
bare_dir=$QB_RIG_DIR/bare
(umask 077 && mkdir -p "$bare_dir")

# "/PASSWORDFILE:<path>" while the bare path runs with a management password.
bare_pass=()
vpncmd() { in_client timeout 20 env -C "$vc_dir" ./vpncmd 127.0.0.1 /CLIENT "${bare_pass[@]}" "$@" </dev/null; }
# Steps of the measured runs, one "name<TAB>start ms<TAB>duration ms" a line.
steps_of() { echo "$bare_dir/steps-$1"; }
step_path=
note_step() { [ -z "$step_path" ] || printf '%s\t%d\t%d\n' "$1" "$2" "$3" >>"$(steps_of "$step_path")"; }

established() { vpncmd /CMD AccountStatusGet QB 2>&1 | grep -Eq '^Session Status *\|Connection Completed \(Session Established\)'; }

# The lab VPN client for the bare path: its adapter and the lab's CA.
bare_client_start() {
  lab client-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh client-start failed"
  vpncmd /CSV /CMD NicCreate VPN >/dev/null || e2e_die "NicCreate VPN"
  vpncmd /CSV /CMD CertAdd ca/quillbarrow-lab-ca.pem >/dev/null || e2e_die "CertAdd"
}

# The lab's own fixed connection setting (the earlier figures' anchor).
bare_lab_option() {
  local t=$'\t'
  printf '%s\n' "string AccountName QB" "uint AdditionalConnectionInterval 1" \
    "uint ConnectionDisconnectSpan 0" "string DeviceName VPN" "bool HideNicInfoWindow true" \
    "bool HideStatusWindow true" "string Hostname $QB_RIG_SERVER_ADDR" \
    "string HubName $(e2e_lab_fact QB_RIG_HUB)" "uint MaxConnection 32" "uint NumRetry 0" "uint Port 443" \
    "uint RetryInterval 15" "bool UseEncrypt true" "bool HalfConnection true" | sed "s/^/$t$t/"
}

# The connection setting of the helper's session: the ClientOption block of
# the account "QB" in the VPN client's saved configuration (CR LF lines),
# one value a line.
helper_option_of() {
  awk '
    { sub(/\r$/, "") }
    /^[\t ]*declare ClientOption[\t ]*$/ { inside = 1; n = 0; qb = 0; next }
    inside && /^[\t ]*\{[\t ]*$/ { next }
    inside && /^[\t ]*\}[\t ]*$/ {
      if (qb) { for (i = 1; i <= n; i++) print "\t\t" line[i]; exit }
      inside = 0; next
    }
    inside { sub(/^[\t ]+/, ""); line[++n] = $0; if ($0 == "string AccountName QB") qb = 1 }
  ' "$1"
}

# One value of a ClientOption block ("bool HalfConnection true" -> true).
option_value() { awk -v k="$2" '$2 == k { print $3; exit }' "$1"; }
yes_no() { [ "$1" = true ] && echo yes || echo no; }

# The account "QB" made anew (without connecting) from the ClientOption
# block in file $1, with the commands the helper's connect script gives
# after its import, their values taken from the same block.
bare_account() {
  local t=$'\t' option=$1 user pass out compress
  user=$(e2e_lab_fact QB_RIG_USER)
  pass=$(lab env | sed -n 's/^QB_RIG_PASSWORD=//p')
  {
    printf '%s\n' "declare root" "{" "${t}bool CheckServerCert false" "${t}declare ClientAuth" "${t}{" \
      "${t}${t}uint AuthType 0" "${t}${t}string Username" "${t}}" "${t}declare ClientOption" "${t}{"
    cat "$option"
    printf '%s\n' "${t}}" "}"
  } >"$bare_dir/qb.vpn"
  compress=AccountCompressDisable
  [ "$(option_value "$option" UseCompress)" != true ] || compress=AccountCompressEnable
  (
    umask 077
    printf '%s\n' "AccountDisconnect QB" "AccountDelete QB" "AccountImport qb.vpn" "AccountUsernameSet QB /USERNAME:\"$user\"" \
      "AccountPasswordSet QB /PASSWORD:\"${pass//\"/\"\"}\" /TYPE:radius" \
      "AccountRetrySet QB /NUM:0 /INTERVAL:15" "AccountEncryptEnable QB" "$compress QB" \
      "AccountServerCertEnable QB" \
      "AccountDetailSet QB /MAXTCP:$(option_value "$option" MaxConnection) /INTERVAL:$(option_value "$option" AdditionalConnectionInterval) /TTL:$(option_value "$option" ConnectionDisconnectSpan) /HALF:$(yes_no "$(option_value "$option" HalfConnection)") /BRIDGE:no /MONITOR:no /NOTRACK:no /NOQOS:$(yes_no "$(option_value "$option" DisableQoS)")" \
      "AccountProxyNone QB" >"$bare_dir/setup.txt"
    cat "$bare_dir/setup.txt" - >"$bare_dir/connect.txt" <<<"AccountConnect QB"
  )
  out=$(in_client timeout 30 env -C "$bare_dir" "$vc_dir/vpncmd" 127.0.0.1 /CLIENT "${bare_pass[@]}" \
    "/IN:$bare_dir/setup.txt" </dev/null 2>&1)
  shred -u "$bare_dir/setup.txt" 2>/dev/null || rm -f "$bare_dir/setup.txt"
  # The first two lines fail on a client without the account (error 36).
  ! grep -A1 -E 'Account(Import|DetailSet) command' <<<"$out" | grep -q 'Error occurred' ||
    e2e_die "the bare account set-up failed: $(grep -A1 'Error occurred' <<<"$out")"
}

# One connect through the helper, unmeasured, for the connection setting
# its session has; leaves the helper stopped and the VPN client's directory
# as a fresh lab's. The setting goes to $bare_dir/helper-option.
helper_probe() {
  rm -f "$vc_dir/vpn_client.config"
  e2e_helper_start
  if ! qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || ! qb wait connected 90 >/dev/null; then
    e2e_die "the helper's first connect failed"
  fi
  helper_option_of "$vc_dir/vpn_client.config" >"$bare_dir/helper-option"
  grep -q '^[[:space:]]*uint MaxConnection [0-9]' "$bare_dir/helper-option" ||
    e2e_die "the VPN client saved no connection setting of the helper's session"
  if ! qbu disconnect >/dev/null || ! qb wait disconnected 60 >/dev/null; then
    e2e_die "the helper's disconnect failed"
  fi
  lab helper-stop >/dev/null 2>>"$e2e_work/lab.log" || e2e_die "the helper did not stop"
  lab client-stop 2>>"$e2e_work/lab.log"
  rm -f "$vc_dir/vpn_client.config"
}

# The values in which the lab's own setting ($2) differs from the helper's
# ($1), as "name: helper's / lab's", a value only one of them names shown
# as "-" on the other side (there the client's default holds).
option_differences() {
  awk 'NR == FNR { a[$2] = $3; next }
       { b[$2] = $3 }
       END {
         for (k in a) if (!(k in b) || a[k] != b[k]) printf "%s: %s / %s\n", k, a[k], (k in b) ? b[k] : "-"
         for (k in b) if (!(k in a)) printf "%s: - / %s\n", k, b[k]
       }' "$1" "$2" | sort
}

# One bare connect; prints its milliseconds. Leaves the session down again.
# With "scripted" the account is made anew in the same vpncmd run as the
# connect, as the helper's connect script does.
bare_run() {
  local t0 t1 t2 i ms
  t0=$(e2e_now)
  if [ "${1:-}" = scripted ]; then
    in_client timeout 30 env -C "$bare_dir" "$vc_dir/vpncmd" 127.0.0.1 /CLIENT "${bare_pass[@]}" \
      "/IN:$bare_dir/connect.txt" </dev/null >/dev/null 2>&1 || return 1
  else
    vpncmd /CMD AccountConnect QB >/dev/null || return 1
  fi
  t1=$(e2e_now)
  for ((i = 0; i < 600; i++)); do
    established && break
    sleep 0.05
  done
  [ "$i" -lt 600 ] || return 1
  t2=$(e2e_now)
  in_client timeout 20 busybox udhcpc -i vpn_vpn -f -q -n -t 10 -T 1 -A 1 \
    -s "$e2e_checkout/tests/rig/udhcpc-hook.sh" >/dev/null 2>&1 || return 1
  ms=$((($(e2e_now) - t0) / 1000))
  note_step "vpncmd $([ "${1:-}" = scripted ] && echo "account + AccountConnect" || echo AccountConnect)" 0 \
    $(((t1 - t0) / 1000))
  note_step "polls until established" $(((t1 - t0) / 1000)) $(((t2 - t1) / 1000))
  note_step "udhcpc lease" $(((t2 - t0) / 1000)) $((ms - (t2 - t0) / 1000))
  vpncmd /CMD AccountDisconnect QB >/dev/null 2>&1
  in_client ip addr flush dev vpn_vpn
  for ((i = 0; i < 100; i++)); do
    established || break
    sleep 0.1
  done
  echo "$ms"
}

bare_scripted_run() { bare_run scripted; }

# A random management password on the client, from now on given to every
# bare vpncmd run through the password file.
bare_password_on() {
  local pw
  pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  (
    umask 077
    printf '%s\n' "$pw" >"$bare_dir/rpc-password"
    printf '%s\n' "PasswordSet $pw /REMOTEONLY:no" >"$bare_dir/password.txt"
  )
  vpncmd "/IN:$bare_dir/password.txt" >/dev/null 2>&1
  shred -u "$bare_dir/password.txt" 2>/dev/null || rm -f "$bare_dir/password.txt"
  bare_pass=("/PASSWORDFILE:$bare_dir/rpc-password")
  vpncmd /CSV /CMD AccountList >/dev/null 2>&1 || e2e_die "the bare path's management password did not take"
}

# One connect through the helper, as the session's user; prints its
# milliseconds. Leaves the session down again.
# With "ks" the connect asks for the kill switch.
helper_run() {
  local t0 ms from
  from=$(($(stat -c %s "$e2e_helper_log") + 1))
  t0=$(e2e_now)
  qbu connect ${1:+--kill-switch} --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || return 1
  qb wait connected 90 >/dev/null || return 1
  ms=$((($(e2e_now) - t0) / 1000))
  qbu disconnect >/dev/null && qb wait disconnected 60 >/dev/null || return 1
  [ -z "$step_path" ] || tail -c "+$from" "$e2e_helper_log" |
    sed -n 's/.*connect timeline: \(.*\) +\([0-9]*\) ms, \([0-9]*\) ms$/\1\t\2\t\3/p' \
      >>"$(steps_of "$step_path")"
  echo "$ms"
}

helper_ks_run() { helper_run ks; }
# One `quillbarrow connect` as the session's user, to its exit at connected:
# the sign-in at the lab's account stand-in, the server list, the endpoint
# race and the wait (no MTU test). Prints its milliseconds.
cli_run() {
  local t0 ms
  t0=$(e2e_now)
  if [ "$cli_lab_verb" = 1 ]; then
    lab quillbarrow --user "$e2e_uid" --lab-account connect --no-mtu-test >/dev/null 2>&1 || return 1
  else
    # A lab without the account stand-in: the sign-in fails at once.
    printf '%s\n' "$cli_pass" | in_client /usr/bin/setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" \
      --clear-groups -- env -i PATH=/usr/bin:/bin HOME=/ "$build/cli/quillbarrow" \
      connect --no-mtu-test --user "$cli_user" --password-stdin >/dev/null 2>&1 || return 1
  fi
  ms=$((($(e2e_now) - t0) / 1000))
  qbu disconnect >/dev/null && qb wait disconnected 60 >/dev/null || return 1
  echo "$ms"
}

# Runs PATH's run function once unmeasured, then RUNS times; fills the
# array named by the path with the times.
measure() {
  local path=$1 fn=$2 ms i
  local -n times=$path
  times=()
  step_path=
  $fn >/dev/null || e2e_die "${path%_ms}: the unmeasured first run failed"
  step_path=${path%_ms}
  : >"$(steps_of "$step_path")"
  for ((i = 1; i <= runs; i++)); do
    ms=$($fn) || e2e_die "${path%_ms}: run $i failed"
    times+=("$ms")
    e2e_say "${path%_ms} run $i: $ms ms"
  done
  step_path=
}

# The median start and duration of each step of PATH, in the order the steps
# first came, as "name|start|duration|runs" lines (runs: how many runs had it).
step_medians() {
  awk -F '\t' '
    function median(list, n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return (n % 2) ? a[(n + 1) / 2] : int((a[n / 2] + a[n / 2 + 1]) / 2)
    }
    !($1 in seen) { seen[$1] = 1; order[++k] = $1 }
    { starts[$1] = starts[$1] " " $2; took[$1] = took[$1] " " $3; count[$1]++ }
    END { for (i = 1; i <= k; i++) { s = order[i]; printf "%s|%d|%d|%d\n", s, median(starts[s]), median(took[s]), count[s] } }
  ' "$(steps_of "$1")"
}

# Two paths' step medians side by side.
steps_beside() {
  local left=$1 right=$2
  printf '  %-44s  %s\n' "$3" "$4"
  paste <(step_medians "$left" | awk -F '|' '{ printf "%-24s %6d %6d %3d\n", $1, $2, $3, $4 }') \
    <(step_medians "$right" | awk -F '|' '{ printf "%-26s %6d %6d %3d\n", $1, $2, $3, $4 }') |
    awk -F '\t' '{ printf "  %-44s  %s\n", ($1 == "" ? "" : $1), $2 }'
}

# "median least most" of the numbers given (the median of an even count is
# the mean of the two middle ones).
stats() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%d %d %d\n", m, v[1], v[NR] }'
}

bare_ms=() bare_lab_ms=() scripted_ms=() bare_pw_ms=() helper_ms=() helper_ks_ms=() cli_ms=()
# The timeline lines are at debug level.
e2e_helper_env=(QUILLBARROW_LOG_LEVEL=debug)
helper_probe
bare_lab_option >"$bare_dir/lab-option"
bare_client_start
bare_account "$bare_dir/helper-option"
measure bare_ms bare_run
measure scripted_ms bare_scripted_run
bare_account "$bare_dir/lab-option"
measure bare_lab_ms bare_run
bare_account "$bare_dir/helper-option"
bare_password_on
measure bare_pw_ms bare_run
bare_pass=()
shred -u "$bare_dir/rpc-password" 2>/dev/null || rm -f "$bare_dir/rpc-password"
shred -u "$bare_dir/connect.txt" 2>/dev/null || rm -f "$bare_dir/connect.txt"
lab client-stop 2>>"$e2e_work/lab.log"
# The helper starts from a client directory without the bare path's
# settings, as on a fresh lab.
rm -f "$vc_dir/vpn_client.config"
e2e_helper_start
measure helper_ms helper_run
measure helper_ks_ms helper_ks_run
# The built-in servers' addresses lead to the lab's server, as the race
# expects of them in the field.
lab exec server ip addr add 198.51.100.11/32 dev lo && lab exec server ip addr add 198.51.100.12/32 dev lo ||
  e2e_die "cannot give the server the built-in addresses"
cli_lab_verb=0 cli_user=$(e2e_lab_fact QB_RIG_USER)
cli_pass=$(lab env | sed -n 's/^QB_RIG_PASSWORD=//p')
grep -q '^ *quillbarrow)' "$e2e_lab" && cli_lab_verb=1
[ -x "$build/cli/quillbarrow" ] || e2e_die "quillbarrow is not built in $build"
measure cli_ms cli_run

read -r bare_med bare_min bare_max < <(stats "${bare_ms[@]}")
read -r lab_med lab_min lab_max < <(stats "${bare_lab_ms[@]}")
read -r scripted_med scripted_min scripted_max < <(stats "${scripted_ms[@]}")
read -r pw_med pw_min pw_max < <(stats "${bare_pw_ms[@]}")
read -r helper_med helper_min helper_max < <(stats "${helper_ms[@]}")
read -r ks_med ks_min ks_max < <(stats "${helper_ks_ms[@]}")
read -r cli_med cli_min cli_max < <(stats "${cli_ms[@]}")
ratio_of() { awk -v h="$1" -v b="$2" 'BEGIN { printf "%.2f", h / b }'; }
ratio=$(ratio_of "$helper_med" "$bare_med")
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.05) ? "met" : "not met" }')
echo "connect time over $runs runs each (ms): median, least - most"
printf '  bare path (vpncmd AccountConnect + udhcpc):   %6d  %d - %d\n' "$bare_med" "$bare_min" "$bare_max"
printf '  bare path, account made in the same run:      %6d  %d - %d\n' "$scripted_med" "$scripted_min" "$scripted_max"
printf '  bare path with a management password:         %6d  %d - %d\n' "$pw_med" "$pw_min" "$pw_max"
printf "  bare path with the lab's own setting:         %6d  %d - %d\n" "$lab_med" "$lab_min" "$lab_max"
printf '  helper (qbctl connect to connected):          %6d  %d - %d\n' "$helper_med" "$helper_min" "$helper_max"
printf '  helper with the kill switch:                  %6d  %d - %d\n' "$ks_med" "$ks_min" "$ks_max"
printf '  quillbarrow connect (to its exit):            %6d  %d - %d\n' "$cli_med" "$cli_min" "$cli_max"
echo "  the bare paths connect the helper's session setting; the lab's own differs in" \
  "$(option_differences "$bare_dir/helper-option" "$bare_dir/lab-option" | paste -sd ';' | sed 's/;/; /g') (helper / lab)"
echo "  ratio of the medians: $ratio (target at most 1.05: $verdict);" \
  "against the bare path that makes the account: $(ratio_of "$helper_med" "$scripted_med");" \
  "quillbarrow connect against the bare path: $(ratio_of "$cli_med" "$bare_med");" \
  "against the bare path with a management password: $(ratio_of "$helper_med" "$pw_med");" \
  "against the bare path with the lab's own setting (the earlier anchor): $(ratio_of "$helper_med" "$lab_med")"
echo "per-step medians (ms: start after the request, duration, runs with the step)"
steps_beside helper bare "helper" "bare path"
steps_beside bare bare_pw "bare path" "bare path with a management password"
steps_beside helper_ks scripted "helper with the kill switch" "bare path, account made in the same run"
block=$(step_medians helper_ks | awk -F '|' '$1 == "kill switch block" { print $2 + $3 }')
echo "  kill switch block in place: ${block:-?} ms after the helper took the request (median)"
e2e_finish
