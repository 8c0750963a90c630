#!/usr/bin/env bash
# The linked app starts none of the C++ library's standard streams: no object
# in it constructs std::ios_base::Init (what including <iostream> does in
# each file), and its own and the core's code use no string streams. Either
# maps several hundred kB more of the C++ library's code into every run.
# The string streams only in an optimised build: an unoptimised link keeps
# the code of Asio's compiled part that nobody calls (its endpoint texts), which --gc-sections
# drops.
#   no_stream_start_test.sh APP [optimised|unoptimised]
set -euo pipefail
app=${1:?the app program}
[ -x "$app" ] || {
  echo "no app at $app: skipped"
  exit 77
}
build=${2:-optimised}
names=(_ZNSt8ios_base4InitC1Ev)
[ "$build" = optimised ] && names+=(basic_ostringstream basic_istringstream basic_stringstream)
imports=$(nm -D --undefined-only "$app")
fails=0
for name in "${names[@]}"; do
  if grep -q "$name" <<<"$imports"; then
    echo "FAIL: the app imports $name:"
    grep "$name" <<<"$imports" | sed 's/^/  /'
    fails=$((fails + 1))
  else
    echo "ok: no $name"
  fi
done
[ "$fails" = 0 ]
