#!/usr/bin/env bash
# Runs the helper service as its child inside the lab's client host and keeps
# its record: the helper's pid (as the host numbers it) while it runs, its exit
# status once it ended (128+N after signal N). "lab.sh helper-start" starts
# this detached, so that the host's first process adopts it; it is the one
# process that can wait for the helper and learn how it ended.
#
#   helper-supervise.sh RECORD_DIR LOG PROGRAM [NAME=VALUE...]
#
# The helper gets exactly the NAME=VALUE environment, nothing inherited.
set -u

rec=$1 log=$2 prog=$3
shift 3

env -i "$@" "$prog" </dev/null >>"$log" 2>&1 &
child=$!
echo "$child" >"$rec/pid.tmp" && mv -f "$rec/pid.tmp" "$rec/pid"
wait "$child"
rc=$?
echo "$rc" >"$rec/rc.tmp" && mv -f "$rec/rc.tmp" "$rec/rc"
