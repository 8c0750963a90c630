#!/usr/bin/env bash
# Hostile local clients of the helper's socket while a session is up, each
# a plain socat link as an unprivileged user of the client host:
# - 16 links of users other than the session's are admitted beside its
#   watcher, the 17th is told "busy" and closed; once one of the 16 leaves,
#   a new one is admitted;
# - a link that never reads while it floods requests (and one that only sits
#   and never reads) while the statuses flow: its answers pile up until the
#   helper cuts it, and it comes back for some seconds; the watching client
#   keeps getting its events meanwhile, and the helper's memory stays bounded;
# - garbage lines: each answered "bad_request" under id 0 and the link kept;
#   a request of another user to disconnect is "forbidden";
# - a line that is not UTF-8, and a line of 1 MiB: the link is closed;
# - peers of refused uids (999, nobody): "forbidden" "not allowed", closed.
# Through all of it the session stays connected (the same session), and a
# watching client of the session's user keeps getting its status events.
# Last, that user's own commands in a burst beside its watcher: 8 connects
# and disconnects 50 ms apart, each on a link of its own; each gets its
# answer or "busy", and the watcher stays and ends in the helper's state.
#
#   hostile_clients_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init hostile-clients "${1:-}"
e2e_lab_up
e2e_helper_start

sock=/run/quillbarrow/helper.sock
# Inside the run directory, which the client host sees at the same path.
dir=$QB_RIG_DIR/hostile
mkdir -p "$dir"

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
since_of() { sed -n 's/.* since=\([^ ]*\) .*/\1/p' <<<"$1"; }
session_since=$(since_of "$(qb status)")
rss_start=$(e2e_helper_rss "$helper_pid")

# hold NAME UID [OPTS]: a link of UID that reads the helper's frames into
# NAME.out (socat, in the background in the client host; its pid in
# NAME.pid). With OPTS=silent it never reads and never writes.
hold() {
  local name=$1 uid=$2 how=${3:-read}
  rm -f "$dir/$name.out" "$dir/$name.pid"
  # shellcheck disable=SC2016 # expanded in the client host
  in_client sh -c '
    out=$1 pidf=$2 uid=$3 sock=$4 how=$5
    if [ "$how" = silent ]; then
      sleep 600 | setpriv --reuid="$uid" --regid="$uid" --clear-groups -- socat -u - "UNIX-CONNECT:$sock" >"$out" 2>&1 &
    else
      setpriv --reuid="$uid" --regid="$uid" --clear-groups -- socat -u "UNIX-CONNECT:$sock" - >"$out" 2>&1 </dev/null &
    fi
    echo $! >"$pidf"' hold "$dir/$name.out" "$dir/$name.pid" "$uid" "$sock" "$how"
}
running() { in_client kill -0 "$(cat "$dir/$1.pid")" 2>/dev/null; }
drop() { in_client kill "$(cat "$dir/$1.pid")" 2>/dev/null; }
lines_of() { wc -l <"$dir/$1.out"; }
# Waits at most SECONDS until NAME.out holds COUNT lines.
wait_lines() {
  local name=$1 n=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(lines_of "$name")" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}
# Waits at most SECONDS until NAME's socat has ended.
wait_gone() {
  local name=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    running "$name" || return 0
    sleep 0.1
  done
  return 1
}
# The watcher must still be getting status events: a new one within 5 s.
watcher_hears() {
  local what=$1 before
  before=$(lines_of watcher)
  if wait_lines watcher $((before + 1)) 5 && tail -n 1 "$dir/watcher.out" | grep -q '^{"event":"status"'; then
    return 0
  fi
  e2e_fail "$what: the watching client got no status event within 5 s"
}

# The session's user watches the status events all along.
hold watcher "$e2e_uid"
wait_lines watcher 1 10 || e2e_die "the watching client was not admitted"

# --- 16 links are admitted, the 17th is told busy ------------------------------
# The helper keeps at most 4 links per user and 16 of users other than root
# and the session's owner, whose watcher holds a place of its own: 16 links
# come from 4 other users.
links=(watcher)
for spec in 1001:4 1002:4 1003:4 1004:4; do
  uid=${spec%:*}
  for ((k = 1; k <= ${spec#*:}; k++)); do
    hold "link-$uid-$k" "$uid"
    links+=("link-$uid-$k")
  done
done
for name in "${links[@]}"; do
  wait_lines "$name" 1 10 || e2e_fail "link $name was not admitted (no status event)"
done
hold link-17 1005
busy='{"id":0,"error":{"code":"busy","message":"too many links"}}'
if wait_gone link-17 5; then
  [ "$(cat "$dir/link-17.out")" = "$busy" ] || e2e_fail "the 17th link got: $(head -c 300 "$dir/link-17.out")"
else
  e2e_fail "the 17th link was not closed"
  drop link-17
fi
e2e_say "16 links admitted, the 17th told busy and closed"
drop link-1004-4
sleep 0.5
hold link-after 1005
wait_lines link-after 1 10 || e2e_fail "no link admitted after one of the 16 left"
for name in "${links[@]:1}" link-after; do drop "$name"; done
watcher_hears "after the 17 links"

# --- links that never read while the statuses flow -----------------------------
# One only sits; the other floods "currentStatus" requests and never reads
# the answers, which pile up until the helper cuts it.
hold sitter 1001 silent
# One flooding link, until the helper cuts it; prints how long that took.
flood_link() {
  # shellcheck disable=SC2016 # expanded in the client host
  in_client sh -c '
    yes "{\"id\":1,\"method\":\"currentStatus\",\"params\":{}}" |
      setpriv --reuid=1002 --regid=1002 --clear-groups -- timeout 120 socat -u - "UNIX-CONNECT:$2" >/dev/null 2>&1 &
    echo $! >"$1"' flood "$dir/flood.pid" "$sock"
  local t0
  t0=$(e2e_now)
  if wait_gone flood 90; then
    e2e_since "$t0"
    return 0
  fi
  drop flood
  return 1
}
# The flooder comes back each time it is cut, as a hostile user would, for
# at least flood_least seconds: the watcher's events are counted over that
# whole time, which holds several of the helper's status ticks (1 to 3 s
# apart) however fast the helper fills and cuts one link (a release build
# cuts one in half a second, less than a tick).
flood_least=6
flood() {
  local t0 heard_before heard cuts=() took
  t0=$(e2e_now)
  heard_before=$(lines_of watcher)
  while [ "${#cuts[@]}" = 0 ] || [ $(($(e2e_now) - t0)) -lt $((flood_least * 1000000)) ]; do
    if ! took=$(flood_link); then
      e2e_fail "the link that floods requests and never reads was not cut within 90 s"
      return
    fi
    cuts+=("$took")
    [ "${#cuts[@]}" -lt 100 ] || break
  done
  heard=$(($(lines_of watcher) - heard_before))
  e2e_say "a link that flooded requests and never read was cut ${#cuts[@]} times (after ${cuts[*]} s)" \
    "in $(e2e_since "$t0") s; meanwhile the watching client got $heard status events;" \
    "the helper's resident memory now $(e2e_helper_rss "$helper_pid") kB"
  [ "$heard" -gt 0 ] ||
    e2e_fail "the watching client got no status event in $(e2e_since "$t0") s of flooding"
}
# QB_E2E_FLOODS=N floods N times in a row (to see whether memory settles).
for ((f = 0; f < ${QB_E2E_FLOODS:-1}; f++)); do flood; done
watcher_hears "after the flood"
rss_flood=$(e2e_helper_rss "$helper_pid")
# What the cut links' answers took is given back to the system soon after
# each cut (about 12 MB a link at its peak): the resident size comes back
# near where it was, however many floods there were. Not with
# AddressSanitizer, whose allocator keeps freed memory in quarantine.
if ! grep -qs -- '-fsanitize=[a-z,]*address' "$build/CMakeCache.txt"; then
  rss_settled=$rss_flood
  for ((i = 0; i < 50 && rss_settled > rss_start + 6144; i++)); do
    sleep 0.1
    rss_settled=$(e2e_helper_rss "$helper_pid")
  done
  [ "$rss_settled" -le $((rss_start + 6144)) ] ||
    e2e_fail "the helper's resident memory stayed at $rss_settled kB after the flood ($rss_start kB before it)"
  e2e_say "the helper's resident memory $rss_settled kB after the flood settled ($rss_start kB before it)"
fi

# --- garbage lines: answered, the link kept -------------------------------------
deep=$(printf '%*s' 30000 '' | tr ' ' '[')
garbage_answers=$(
  {
    printf '%s\n' 'not json' '[1,2,3]' '{"method":"hello"}' '{"id":1,"method":"hello","params":[]}' \
      '{"id":2}' "$deep" '{"id":3,"event":7}' '{"id":"x","method":"hello"}' '' $'\r'
    printf '%s\n' '{"id":4,"method":"disconnect","params":{}}' '{"id":5,"method":"no such thing","params":{}}' \
      '{"id":6,"method":"hello","params":{}}'
  } | e2e_as_uid 1001 timeout 20 socat -t 10 - "UNIX-CONNECT:$sock"
)
# One status event, then the answers; the order of the answers is free.
expect_garbage=(
  '{"id":0,"error":{"code":"bad_request","message":"frame is not valid JSON"}}'
  '{"id":0,"error":{"code":"bad_request","message":"frame is not a JSON object"}}'
  '{"id":0,"error":{"code":"bad_request","message":"frame has no integer id"}}'
  '{"id":0,"error":{"code":"bad_request","message":"params must be an object"}}'
  '{"id":0,"error":{"code":"bad_request","message":"frame is neither request, response nor event"}}'
  '{"id":4,"error":{"code":"forbidden","message":"the VPN session belongs to another user"}}'
  '{"id":5,"error":{"code":"unknown_method","message":"unknown method no such thing"}}'
  '{"id":6,"result":{"protocol":1,"version":"6.2.2"}}'
)
for want in "${expect_garbage[@]}"; do
  grep -qxF -- "$want" <<<"$garbage_answers" || e2e_fail "garbage lines: no answer $want"
done
# Eight bad lines (the empty ones are skipped), each answered once.
n=$(grep -c '^{"id":0,"error":{"code":"bad_request"' <<<"$garbage_answers")
[ "$n" = 8 ] || e2e_fail "garbage lines: $n bad_request answers, not 8:"$'\n'"$garbage_answers"
e2e_say "garbage lines answered ($n bad_request) and the link kept"

# --- a line that is not UTF-8, and a line of 1 MiB: the link is closed ------------
closed_link() {
  local what=$1 out
  out=$(e2e_as_uid 1001 timeout 20 socat -t 10 - "UNIX-CONNECT:$sock" 2>/dev/null)
  if grep -q '"id":9' <<<"$out"; then
    e2e_fail "$what: the link was kept (the request after it was answered)"
  elif [ "$(grep -c . <<<"$out")" != 1 ]; then
    e2e_fail "$what: more than the first status event came back: $(head -c 300 <<<"$out")"
  fi
}
printf '{"id":1,"method":"hello","params":{"x":"\xff\xfe"}}\n{"id":9,"method":"hello","params":{}}\n' |
  closed_link "a line that is not UTF-8"
{
  head -c $((1024 * 1024)) /dev/zero | tr '\0' 'a'
  printf '\n{"id":9,"method":"hello","params":{}}\n'
} | closed_link "a line of 1 MiB"
errors=$(e2e_helper_log_since_start | grep -c "client protocol error: ")
[ "$errors" -ge 2 ] || e2e_fail "the helper logged $errors client protocol errors, not 2"
e2e_say "a line that is not UTF-8 and a line of 1 MiB: links closed"

# --- refused uids -------------------------------------------------------------
for uid in 999 65534; do
  t0=$(e2e_now)
  # Our side stays open for 5 s (a pipeline would wait for its writer).
  out=$(e2e_as_uid "$uid" timeout 10 socat - "UNIX-CONNECT:$sock" 2>/dev/null < <(sleep 5))
  took=$(e2e_since "$t0")
  [ "$out" = '{"id":0,"error":{"code":"forbidden","message":"not allowed"}}' ] ||
    e2e_fail "uid $uid: the answer was: $out"
  # Closed by the helper (about 300 ms later), not by the end of our input.
  [ "${took%.*}" -lt 4 ] || e2e_fail "uid $uid: the link was not closed by the helper ($took s)"
  e2e_say "uid $uid refused and closed in $took s"
done

# --- the session is untouched -------------------------------------------------
drop sitter
watcher_hears "at the end"
running watcher || e2e_fail "the watching client's link was closed"
status=$(qb status)
case $status in
  "connected "*) ;;
  *) e2e_fail "the session is not connected any more: $status" ;;
esac
[ "$(since_of "$status")" = "$session_since" ] ||
  e2e_fail "the session was not the same one (since $session_since, now $(since_of "$status"))"
in_client busybox ping -c 1 -W 3 "$QB_RIG_TUNNEL_GATEWAY" >/dev/null ||
  e2e_fail "the tunnel's gateway does not answer"
[ "$(lab helper-pid 2>/dev/null)" = "$helper_pid" ] || e2e_fail "the helper is not the one that was started"
rss_end=$(e2e_helper_rss "$helper_pid")
e2e_say "the helper's resident memory: $rss_start kB at the start, $rss_flood kB after the flood, $rss_end kB at the end"
if e2e_log_has "unhandled error"; then
  e2e_fail "the helper logged: $(e2e_helper_log_since_start | grep "unhandled error" | head -n 3)"
fi
# --- the session user's commands in a burst beside its watcher ----------------
burst=$dir/burst
mkdir -p "$burst"
pids=()
for ((k = 1; k <= 8; k++)); do
  if ((k % 2)); then
    (qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >"$burst/$k.out" 2>&1; echo "rc=$?" >>"$burst/$k.out") &
  else
    (qbu disconnect >"$burst/$k.out" 2>&1; echo "rc=$?" >>"$burst/$k.out") &
  fi
  pids+=($!)
  sleep 0.05
done
wait "${pids[@]}"
answered=0 busy=0
for ((k = 1; k <= 8; k++)); do
  if grep -q '^rc=0$' "$burst/$k.out"; then
    answered=$((answered + 1))
  elif grep -q 'busy' "$burst/$k.out"; then
    busy=$((busy + 1))
  else
    e2e_fail "command $k of the burst got neither its answer nor busy: $(tr '\n' ' ' <"$burst/$k.out")"
  fi
done
# The helper's state once the burst has settled, and the watcher's last word.
final=""
for ((i = 0; i < 300; i++)); do
  status=$(qb status)
  final=${status%% *}
  last=$(grep '^{"event":"status"' "$dir/watcher.out" | tail -n 1 | jq -r .data.state)
  case $final in connected | disconnected) [ "$last" = "$final" ] && break ;; esac
  sleep 0.1
done
running watcher || e2e_fail "the watching client's link was closed during the burst"
[ "$last" = "$final" ] || e2e_fail "the watcher's last state is $last, the helper's $final"
e2e_say "a burst of 8 commands beside the watcher: $answered answered, $busy busy; the watcher ends $last"
drop watcher
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
e2e_finish
