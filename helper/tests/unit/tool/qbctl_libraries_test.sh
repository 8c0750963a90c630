#!/usr/bin/env bash
# The libraries a lean program's start loads (qbctl, quillbarrow): its
# dynamic section names none of the ones the build leaves out of it (each argument after the program is the
# start of such a library's name, e.g. libssl). A start that maps TLS,
# regex or C++ runtime libraries costs page faults on every command.
#
#   qbctl_libraries_test.sh PROGRAM NAME...
set -euo pipefail

program=$1
shift
if ! command -v readelf >/dev/null; then
  echo "SKIP: readelf is not installed" >&2
  exit 77
fi
[ -x "$program" ] || {
  echo "FAIL: $program is not built" >&2
  exit 1
}

dynamic=$(readelf -d "$program")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
[ -n "$needed" ] || {
  echo "FAIL: no NEEDED entries read from $program:" >&2
  echo "$dynamic" >&2
  exit 1
}

failures=0
for library in $needed; do
  for left_out in "$@"; do
    case $library in
      "$left_out"*)
        echo "FAIL: $program needs $library (${left_out}* is left out of it)" >&2
        failures=$((failures + 1))
        ;;
    esac
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "${program##*/} needs: $(echo $needed)"
