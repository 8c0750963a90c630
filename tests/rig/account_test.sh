#!/usr/bin/env bash
# The lab's account service stand-in, as a client in the client host sees it
# (curl with the test CA the lab installs there): the sign-in for the lab
# user and a refusal for a wrong password, the server list naming the lab's
# VPN server, and an upload that is kept byte for byte, answered with a
# reference and recognised when it comes again. Its record never holds the
# password.
#
# Needs a lab (QB_RIG_DIR or QB_RIG_RECORD, see lab.sh).
set -euo pipefail

rig=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$rig/lab.sh
[ "$(id -u)" = 0 ] || {
  echo "account_test: needs root; skipped"
  exit 77
}

eval "$("$lab" env)"
work=$QB_RIG_DIR/account-test.$$
fail() {
  echo "account_test: FAIL: $*" >&2
  exit 1
}
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

# A POST to the stand-in from the client host; the password goes through
# standard input, never onto a command line.
post() {
  local path=$1
  shift
  "$lab" exec client curl -sS --max-time 10 --cacert "$QB_RIG_ACCOUNT_CA" -w '\n%{http_code}' "$@" \
    "$QB_RIG_ACCOUNT_ORIGIN$path"
}
form() { printf 'user=%s&parola=%s&version=6.2.2' "$QB_RIG_USER" "$1" | post "$2" --data-binary @-; }

answer=$(form "$QB_RIG_PASSWORD" /api_login.php)
grep -q '"type":"success"' <<<"$answer" || fail "sign-in: $answer"
grep -q '"support_upload":{"v":1,' <<<"$answer" || fail "no upload capability: $answer"
answer=$(form wrong-password /api_login.php)
grep -q '"type":"error"' <<<"$answer" || fail "a wrong password was taken: $answer"
answer=$(form "$QB_RIG_PASSWORD" /api/servers)
grep -q "\"dial\":\"$QB_RIG_SERVER_ADDR\",\"tlsName\":\"$QB_RIG_SERVER_NAME\"" <<<"$answer" ||
  fail "the server list does not name the lab's server: $answer"

head -c 5000 /dev/urandom >"$work/diag.zip"
id=6b1f0c2e-93a4-4d7b-8e21-5a0c9f3d7e10
upload() {
  printf '%s' "$QB_RIG_PASSWORD" | post /api/app/diagnostics/upload -F "user=$QB_RIG_USER" -F "parola=<-" \
    -F "upload_id=$id" -F consent=1 -F note=lab -F "package=@$work/diag.zip;type=application/zip;filename=diag.zip"
}
first=$(upload)
grep -Eq '^\{"type":"ok","id":"QB-[A-Z0-9]{4,16}","duplicate":false\}$' <<<"${first%$'\n'*}" ||
  fail "upload: $first"
again=$(upload)
[ "${again%$'\n'*}" = "${first%$'\n'*}" ] && fail "a repeated upload was not recognised: $again"
ref=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$first")
grep -q "\"id\":\"$ref\",\"duplicate\":true" <<<"$again" || fail "repeated upload: $again"
cmp -s "$work/diag.zip" "$QB_RIG_ACCOUNT_DIR/uploads/$id.zip" || fail "the kept package differs"
grep -q "\"uploadId\":\"$id\"" "$QB_RIG_ACCOUNT_DIR/requests.jsonl" || fail "the upload is not recorded"
! grep -qF "$QB_RIG_PASSWORD" "$QB_RIG_ACCOUNT_DIR"/requests.jsonl "$QB_RIG_ACCOUNT_DIR"/uploads/*.json ||
  fail "the record holds the password"
echo "account: ok"
