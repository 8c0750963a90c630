#!/usr/bin/env bash
# The hot code list from profiles to the link: scripts/app-hot-text writes
# the linker script from callgrind profiles (the program's own functions
# only, constructors by their section's alias, cold parts by their parent's
# section), ld.bfd places the listed functions in .text.hot_path and the
# rest in .text, a name the program does not have is harmless, and the
# list in the checkout links a program that has none of its names.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../../.." && pwd)
cxx=${CXX:-g++}
if ! "$cxx" -fuse-ld=bfd -x c++ -o /dev/null - <<<'int main() {}' 2>/dev/null; then
  echo "no ld.bfd: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() {
  if eval "$2"; then echo "ok: $1"; else
    echo "FAIL: $1"
    fails=$((fails + 1))
  fi
}

cat >"$work/p.cpp" <<'EOF'
struct Box {
  Box();
  int v;
};
Box::Box() : v(1) {}
int hot() { return 1; }
int warm() { return 2; }
int idle() { return 3; }
int main() { return Box().v + hot() + warm() + idle() == 7 ? 0 : 1; }
EOF
build=$work/build
mkdir -p "$build/app" "$build/hot-text"
"$cxx" -O1 -ffunction-sections -fuse-ld=bfd -o "$build/app/quillbarrow-app" "$work/p.cpp"
# Two processes: both ran hot() and the constructor (named C1, its section
# goes by C2); one ran warm() and an error path's cold part; a library's
# functions and a name the program lost are in the profiles too.
{
  echo "ob=/usr/lib/x86_64-linux-gnu/libc.so.6"
  echo "fn=malloc"
  echo "ob=/x/app/quillbarrow-app"
  echo "fn=_Z3hotv"
  echo "fn=_ZN3BoxC1Ev"
  echo "fn=_Z4warmv"
  echo "fn=_Z4warmv.cold"
  echo "fn=_Z10renamedOldv"
} >"$build/hot-text/cg.1"
printf '%s\n' "ob=/x/app/quillbarrow-app" "fn=_Z3hotv" "fn=_ZN3BoxC1Ev" >"$build/hot-text/cg.2"
"$checkout/scripts/app-hot-text" write "$build" "$work/hot.ld" >/dev/null
ld_text=$(cat "$work/hot.ld")
check "a library's function is not listed" '! grep -q malloc <<<"$ld_text"'
check "the constructor is listed by both names" 'grep -q "(.text._ZN3BoxC2Ev)" <<<"$ld_text" && grep -q "(.text._ZN3BoxC1Ev)" <<<"$ld_text"'
check "a cold part by its parent's section" 'grep -q "(.text.unlikely._Z4warmv)" <<<"$ld_text"'
check "what every process ran comes first" '[ "$(grep -n "_Z3hotv" <<<"$ld_text" | head -1 | cut -d: -f1)" -lt "$(grep -n "_Z4warmv)" <<<"$ld_text" | head -1 | cut -d: -f1)" ]'

# The link with it: the listed functions in .text.hot_path, the others not.
"$cxx" -O1 -ffunction-sections -fuse-ld=bfd -Wl,-T,"$work/hot.ld" -o "$work/placed" "$work/p.cpp"
check "the placed program runs" '"$work/placed"'
read -r lo size < <(readelf -SW "$work/placed" | sed -n 's/.*\] \.text\.hot_path *PROGBITS *\([0-9a-f]*\) [0-9a-f]* \([0-9a-f]*\).*/\1 \2/p')
in_hot() {
  local a
  a=$(nm "$work/placed" | awk -v s="$1" '$3 == s { print $1 }')
  [ -n "$a" ] && [ $((16#$a >= 16#$lo && 16#$a < 16#$lo + 16#$size)) = 1 ]
}
check "the section is there" '[ -n "${lo:-}" ]'
for name in _Z3hotv _Z4warmv _ZN3BoxC2Ev; do
  check "$name in .text.hot_path" "in_hot $name"
done
for name in _Z4idlev main; do
  check "$name stays in .text" "! in_hot $name"
done

# The checked-in list: none of its names are this program's.
check "the checkout's list links a program without its names" \
  '"$cxx" -O1 -ffunction-sections -fuse-ld=bfd -Wl,-T,"$checkout/app/link/hot_text.ld" -o "$work/stale" "$work/p.cpp" && "$work/stale"'
[ "$fails" = 0 ] || exit 1
