#!/usr/bin/env bash
# The app's host link against the real helper in the lab, as the lab's
# ordinary user in the client host (qb-host-link-lab, one link for the run):
# - two capabilities reads before any client make one socket connect, and a
#   third read on that link asks the helper nothing; the journal and the
#   intent read;
# - the network, route and account digests the helper gives equal
#   `openssl dgst -sha256 -hmac` over label, NUL and text keyed with the
#   helper's install secret (its file in the client host), cut to 32 hex
#   digits; the evidence digests of a route with no route name and no proxy
#   are those of ["buc-1","",""];
# - a plan-less connectPlan fails with its text, opens no link and sends
#   no connect;
# - after a helper restart the next read opens a new link and asks the
#   helper's capabilities again;
# - with the helper stopped, every read is null within about 3 s and a plan
#   fails with the connect error;
# - none of it changes the client host (its routes, rules, addresses, rule
#   set and resolver file).
#
#   host_link_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_host_link "${1:-}"
tool=$build/app/connection/qb-host-link-lab
if [ ! -x "$tool" ]; then
  echo "$tool is not built: skipped"
  exit 77
fi
command -v openssl >/dev/null || {
  echo "openssl is not installed: skipped"
  exit 77
}
e2e_lab_up
# Every request the helper serves is logged ("ipc METHOD") at debug.
e2e_helper_env=(QUILLBARROW_LOG_LEVEL=debug)
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start
e2e_snapshot "$e2e_work/before"

lab_tool_start "$tool"
# ask COMMAND: sends it and prints its answer line (without " ms N").
ask() {
  local m
  m=$(mark)
  send "$1"
  wait_line "$m" ' ms [0-9]+$' 20 || e2e_die "$1 got no answer: $(shown) $(tail -n 5 "$err")"
  tail -n "+$((m + 1))" "$out" | grep -m1 -E ' ms [0-9]+$'
}
# The number of requests of METHOD the helper served since its last start.
served() { grep -c "ipc $1\$" < <(e2e_helper_log_since_start) || true; }
# hmac LABEL TEXT: the keyed digest by the rule, with the helper's secret.
hmac() {
  printf '%s\0%s' "$1" "$2" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$secret" | awk '{ print substr($NF, 1, 32) }'
}
field() { awk -v n="$2" '{ print $n }' <<<"$1"; }

# Two reads before any client: one connect, one link.
line=$(ask twice)
[[ $line == *' connects 1 '* ]] || e2e_fail "two first reads did not share one connect: $line"
[[ $line == *autoEvidenceDigests* ]] || e2e_fail "the helper's capabilities lack autoEvidenceDigests: $line"
asked=$(served capabilities)
line=$(ask caps)
[[ $line == *' connects 1 '* ]] || e2e_fail "a read on the kept link connected again: $line"
[ "$(served capabilities)" = "$asked" ] || e2e_fail "the cached capabilities were asked again ($asked, then $(served capabilities))"

# The journal and the intent of a helper that ran no plan yet.
line=$(ask journal)
[[ $line == 'journal ok '* ]] || e2e_fail "the helper's journal did not read: $line"
line=$(ask intent)
[[ $line == 'intent ok '* ]] || e2e_fail "the helper's intent did not read: $line"

# The digests, beside openssl over the helper's own secret.
fingerprint='wifi|203.0.113.0/24|direct'
net=$(field "$(ask "netdigest $fingerprint")" 2)
route=$(field "$(ask 'routedigest buc-1 tcp.primary proxy.lan:3128')" 2)
scope=$(field "$(ask 'scope Rigtest')" 2)
bare=$(ask 'evidence - - buc-1')
secret=$(in_client cat /var/lib/quillbarrow/install-secret | tr -d '\n')
[[ $secret =~ ^[0-9a-f]{32,}$ ]] || e2e_die "no install secret in the client host"
[ "$net" = "$(hmac quillbarrow/evidenceNetwork/v1 "$fingerprint")" ] || e2e_fail "network digest $net"
[ "$route" = "$(hmac quillbarrow/evidenceRoute/v1 '["buc-1","tcp.primary","proxy.lan:3128"]')" ] ||
  e2e_fail "route digest $route"
# The account scope is of the trimmed, lower-cased name.
[ "$scope" = "$(hmac quillbarrow/accountScope/v1 rigtest)" ] || e2e_fail "account scope $scope"
[ "$(field "$bare" 2)" = "$net" ] || e2e_fail "evidence network digest: $bare"
[ "$(field "$bare" 3)" = "$(hmac quillbarrow/evidenceRoute/v1 '["buc-1","",""]')" ] || e2e_fail "evidence route digest: $bare"
[ "$(served capabilities)" = "$asked" ] || e2e_fail "the evidence digests asked the capabilities again"

# A plan-less plan: its text, nothing opened or sent.
line=$(ask planless)
[[ $line == 'planless failed connectPlan needs a request with a plan connects 1 '* ]] ||
  e2e_fail "a plan-less connectPlan: $line"
[ "$(served connect)" = 0 ] || e2e_fail "a plan-less connectPlan reached the helper"

# Nothing above touched the host; the restart below is the helper's own.
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "the client host"

# A helper restart: the next read opens a new link and asks again.
lab helper-kill >/dev/null 2>>"$e2e_work/lab.log" || e2e_die "the helper was not killed"
e2e_helper_start --listening
line=$(ask caps)
[[ $line == *' connects 2 '* && $line == *autoPlanV1* ]] || e2e_fail "no new link after the restart: $line"
[ "$(served capabilities)" = 1 ] || e2e_fail "the restarted helper was asked $(served capabilities) times"

# The helper stopped: reads are null within about 3 s, a plan fails.
lab helper-stop >/dev/null 2>>"$e2e_work/lab.log" || e2e_fail "the helper did not stop cleanly"
for command in caps journal intent "netdigest $fingerprint" "routedigest buc-1" "scope rigtest"; do
  line=$(ask "$command")
  ms=${line##* }
  [[ $line == *' null'* ]] || e2e_fail "$command with the helper stopped: $line"
  [ "$ms" -le 3500 ] || e2e_fail "$command took $ms ms with the helper stopped"
done
line=$(ask plan)
[[ $line == 'plan failed '* ]] || e2e_fail "a plan with the helper stopped: $line"
lab_tool_end
e2e_finish
