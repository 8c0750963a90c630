# shellcheck shell=bash
# What the lab scripts of qb-connection-lab share: sending it a command
# and waiting for its output lines. Sourced after tests/e2e/lib.sh; the
# caller sets $out (the tool's standard output) and opens fd 3 on its input.

send() { echo "$1" >&3; }
# The output's length now: a later wait looks only at what follows it.
# shellcheck disable=SC2154 # $out: set by the caller
mark() { wc -l <"$out"; }
# wait_line FROM REGEX SECONDS: until a line after line FROM matches.
wait_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    tail -n "+$(($1 + 1))" "$out" | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
shown() { tr '\n' ';' <"$out"; }
