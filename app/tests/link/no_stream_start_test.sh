#!/usr/bin/env bash
# The linked app starts none of the C++ library's standard streams: no object
# in it constructs std::ios_base::Init (what including <iostream> does in
# each file), and its own and the core's code use no string streams. Either
# maps several hundred kB more of the C++ library's code into every run.
#   no_stream_start_test.sh APP
set -euo pipefail
app=${1:?the app program}
[ -x "$app" ] || {
  echo "no app at $app: skipped"
  exit 77
}
imports=$(nm -D --undefined-only "$app")
fails=0
for name in _ZNSt8ios_base4InitC1Ev basic_ostringstream basic_istringstream basic_stringstream; do
  if grep -q "$name" <<<"$imports"; then
    echo "FAIL: the app imports $name:"
    grep "$name" <<<"$imports" | sed 's/^/  /'
    fails=$((fails + 1))
  else
    echo "ok: no $name"
  fi
done
[ "$fails" = 0 ]
