#!/usr/bin/env bash
# The lab's speed test point, as a client in the client host sees it (curl
# with the test CA): the node point's download and upload under the lab
# server's name at the point's own address (as the app dials a node point),
# the LibreSpeed-style download and upload under the point's name, a name the
# certificate does not carry refused; "speed-stop" leaves the ports refusing
# at once (a second stop does nothing), "speed-start" serves again (a second
# start does nothing).
#
# Needs a lab (QB_RIG_DIR or QB_RIG_RECORD, see lab.sh).
set -euo pipefail

rig=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$rig/lab.sh
[ "$(id -u)" = 0 ] || {
  echo "speed_test: needs root; skipped"
  exit 77
}

eval "$("$lab" env)"
fail() {
  echo "speed_test: FAIL: $*" >&2
  exit 1
}
# Started again whatever happened: other checks share the lab.
trap '"$lab" speed-start >/dev/null 2>&1 || true' EXIT

# get NAME PORT PATH [CURL ARGS...]: "status bytes" of a request to NAME at
# the point's address.
get() {
  local name=$1 port=$2 path=$3
  shift 3
  "$lab" exec client curl -sS --max-time 10 --cacert "$QB_RIG_CA" -o /dev/null -w '%{http_code} %{size_download}' \
    --connect-to "$name:$port:$QB_RIG_SPEED_ADDR:$port" "$@" "https://$name:$port$path"
}
up_body() { "$lab" exec client sh -c 'head -c 1048576 /dev/zero'; }
node=$QB_RIG_SPEED_NODE_PORT ls=$QB_RIG_SPEED_LS_PORT

check_serving() {
  local got
  got=$(get "$QB_RIG_SERVER_NAME" "$node" '/__down?bytes=1000') || fail "node download: $got"
  [ "$got" = "200 25000000" ] || fail "node download answered '$got'"
  got=$(get buc-1.quillbarrow.net "$node" '/__down?bytes=0') || fail "node download as buc-1: $got"
  [ "${got%% *}" = 200 ] || fail "node download as buc-1 answered '$got'"
  got=$(up_body | get "$QB_RIG_SERVER_NAME" "$node" /__up --data-binary @-) || fail "node upload: $got"
  [ "$got" = "200 0" ] || fail "node upload answered '$got'"
  got=$(get "$QB_RIG_SPEED_NAME" "$ls" '/garbage?ckSize=1') || fail "garbage: $got"
  [ "$got" = "200 25000000" ] || fail "garbage answered '$got'"
  got=$(up_body | get "$QB_RIG_SPEED_NAME" "$ls" /empty --data-binary @-) || fail "empty: $got"
  [ "$got" = "200 0" ] || fail "empty answered '$got'"
  got=$(get "$QB_RIG_SPEED_NAME" "$node" /nothing) || fail "an unknown path: $got"
  [ "${got%% *}" = 404 ] || fail "an unknown path answered '$got'"
}

check_serving
! get "$QB_RIG_ECHO_NAME" "$node" '/__down?bytes=0' >/dev/null 2>&1 || fail "a name off the certificate was taken"

"$lab" speed-stop 2>/dev/null || fail "speed-stop failed"
"$lab" speed-stop 2>/dev/null || fail "a second speed-stop failed"
start=$EPOCHREALTIME
if get "$QB_RIG_SERVER_NAME" "$node" '/__down?bytes=0' >/dev/null 2>&1; then fail "the stopped point answered"; fi
if get "$QB_RIG_SPEED_NAME" "$ls" /garbage >/dev/null 2>&1; then fail "the stopped point answered"; fi
ms=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
[ "$ms" -lt 5000 ] || fail "the stopped point took $ms ms to refuse"

"$lab" speed-start 2>/dev/null || fail "speed-start failed"
"$lab" speed-start 2>/dev/null || fail "a second speed-start failed"
[ "$("$lab" exec internet pgrep -c -f 'nginx: master')" = 1 ] || fail "not one nginx master after two starts"
check_serving
echo "speed: ok"
